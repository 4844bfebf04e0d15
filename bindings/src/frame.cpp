// version, metadata, noop_kernel, init_vorn_logging.
#include <string>
#include <unordered_map>

#include "bindings/src/entries.hpp"
#include "logging/logging.hpp"
#include "version.hpp"

namespace tavrel::bind {

namespace {

// Copies each key and value into a Python dict as str. Because it walks an unordered_map, the
// dict's key order follows the hash table, not the order the callers emplaced them in.
py::dict to_dict(const std::unordered_map<std::string, std::string>& map) {
    py::dict d;
    for (const auto& [k, v] : map) d[py::str(k)] = py::str(v);
    return d;
}

// Starts logging and ignores its result, so a logging failure never stops the version string from
// coming back. no_args runs outside the guarded lambda, before logging is touched.
py::object version(const py::args& args, const py::kwargs& kwargs) {
    no_args("version", args, kwargs);
    return guarded([] {
        (void)logging::init_logging();
        return py::object(py::str(kVersion));
    });
}

// Unlike version and noop_kernel, this never calls init_logging. All five entries are fixed
// strings except kVersion and kAuthors.
py::object metadata(const py::args& args, const py::kwargs& kwargs) {
    no_args("metadata", args, kwargs);
    return guarded([] {
        std::unordered_map<std::string, std::string> map;
        map.emplace("version", kVersion);
        map.emplace("name", "tavrel");
        map.emplace("authors", kAuthors);
        map.emplace("description", "Python bindings for Tavrel GW/BSE implementation");
        map.emplace("vorn_version", "1.75.0");
        return py::object(to_dict(map));
    });
}

py::object noop_kernel(const py::args& args, const py::kwargs& kwargs) {
    no_args("noop_kernel", args, kwargs);
    return guarded([] {
        (void)logging::init_logging();
        std::unordered_map<std::string, std::string> map;
        {
            // The inner block bounds the timer's life, so it covers only the three emplacements
            // and ends before to_dict runs.
            logging::StageTimer timer("noop_kernel");
            map.emplace("status", "success");
            map.emplace("message", "No-op kernel executed successfully");
            map.emplace("version", kVersion);
        }
        return py::object(to_dict(map));
    });
}

py::object init_vorn_logging(const py::args& args, const py::kwargs& kwargs) {
    no_args("init_vorn_logging", args, kwargs);
    return guarded([] {
        // init_logging yields a message only when it fails. Unlike the other entries, this one
        // passes that message to raise_runtime_error with a prefix, and returns None on success.
        if (auto err = logging::init_logging()) raise_runtime_error("Failed to initialize Vorn logging: " + *err);
        return py::object(py::none());
    });
}

}  // namespace

// Each docstring starts with the signature, then a '--' line and a blank line, which is the form
// CPython reads as a function's text signature.
const FunctionDef kVersionDef{"version", "version()\n--\n\nGet Tavrel version string", version};
const FunctionDef kMetadataDef{"metadata", "metadata()\n--\n\nGet Tavrel metadata dictionary", metadata};
const FunctionDef kNoopKernelDef{
    "noop_kernel", "noop_kernel()\n--\n\nNo-op kernel function for testing GIL release and basic functionality",
    noop_kernel};
const FunctionDef kInitVornLoggingDef{"init_vorn_logging", "init_vorn_logging()\n--\n\nInitialize Vorn logging subsystem",
                                      init_vorn_logging};

}  // namespace tavrel::bind
