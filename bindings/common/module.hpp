// Module initialisation shared by both modules: one module object per process, bound to the first
// interpreter that imports it, filled by a registration body that runs once.
#pragma once

#include <atomic>
#include <cstdint>

#include "bindings/common/registry.hpp"

namespace tavrel::bind {

struct ModuleCell {
    std::atomic<std::int64_t> interpreter{-1};
    PyObject* module = nullptr;
};

using RegistrationBody = void (*)(Registrar&);

// The whole of a PyInit_* function: sub-interpreter refusal, the cached module on a repeated
// initialisation, or a new module filled by `body`. Returns a new reference, or null with an error set.
PyObject* init_module(PyModuleDef* def, ModuleCell& cell, RegistrationBody body) noexcept;

}  // namespace tavrel::bind
