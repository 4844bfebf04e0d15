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

// bse_analysis.cpp (submodule bse)
extern const FunctionDef kComputeOscillatorStrengthsDef;
extern const FunctionDef kComputeAbsorptionSpectrumDef;
extern const FunctionDef kAnalyzeExcitonDef;
extern const FunctionDef kComputeAmplitudeHeatmapDef;
extern const FunctionDef kComputeNtoDecompositionDef;
extern const FunctionDef kComputeParticipationRatioDef;
extern const FunctionDef kComputeHoleDensityDef;
extern const FunctionDef kComputeElectronDensityDef;
extern const FunctionDef kFindDominantTransitionDef;
extern const FunctionDef kVerifySvdRoundtripDef;
extern const FunctionDef kComputeNtosDef;
extern const FunctionDef kComputeDensityMatricesDef;
extern const FunctionDef kAnalyzeExcitonSimpleDef;

}  // namespace tavrel::bind
