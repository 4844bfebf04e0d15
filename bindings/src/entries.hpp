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

// evgw.cpp
extern const FunctionDef kEvgwDef;
extern const FunctionDef kRunEvgwDef;

// sigma_ac.cpp
extern const FunctionDef kComputeSigmaCAcDef;

}  // namespace tavrel::bind
