// Every entry the two module initialisers register, declared where the binding file that defines it
// lives. The initialisers (modules.cpp) list them in registration order.
#pragma once

#include "bindings/common/registry.hpp"

namespace tavrel::bind {

// frame.cpp
extern const FunctionDef kVersionDef;
extern const FunctionDef kMetadataDef;
extern const FunctionDef kNoopKernelDef;
extern const FunctionDef kInitVornLoggingDef;

// bse_kernel.cpp: the classes of tavrel.bse (type objects created once, in `scope`)
py::handle bse_kernel_class(py::module_& scope);
py::handle davidson_config_class(py::module_& scope);

}  // namespace tavrel::bind
