// Placeholder until the array and DF-tensor file methods of TavrelData are built: every body refuses.
#include "bindings/common/errors.hpp"
#include "bindings/src/entries.hpp"

namespace tavrel::bind {

namespace {
py::object not_built(const py::args&, const py::kwargs&) { raise_runtime_error("not built"); }
}  // namespace

const MethodDef kSaveArrayToHdf5Method{
    "save_array_to_hdf5", &not_built,
    "save_array_to_hdf5($self, path, dataset_name, array, chunk_size=None, compression=None)\n--\n\n"
    "Save large NumPy arrays directly to HDF5 with optimal chunking"};
const MethodDef kLoadArrayFromHdf5Method{
    "load_array_from_hdf5", &not_built,
    "load_array_from_hdf5($self, path, dataset_name, lazy=False)\n--\n\n"
    "Load large NumPy arrays from HDF5 with zero-copy when possible"};
const MethodDef kSaveDfTensorsMethod{
    "save_df_tensors", &not_built,
    "save_df_tensors($self, path, df_3c, df_2c, compression=None, chunk_cache_size=None)\n--\n\n"
    "Save DF tensors with optimal HDF5 settings"};
const MethodDef kLoadDfTensorsMethod{"load_df_tensors", &not_built,
                                     "load_df_tensors($self, path, memory_map=False)\n--\n\n"
                                     "Load DF tensors with memory mapping option"};

}  // namespace tavrel::bind
