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

// continuation.cpp: the analytic-continuation classes of module tavrel (type objects created once)
py::handle ac_config_class(py::module_& scope);
py::handle multipole_model_class(py::module_& scope);
py::handle pade_model_class(py::module_& scope);
py::handle ac_fitter_class(py::module_& scope);

// df_tensors.cpp: DFTensorsHDF5 and DFMetadata; each module has its own pair of types (created once)
void register_df_classes(Registrar& r);  // module tavrel
py::handle core_df_tensors_class(py::module_& scope);
py::handle core_df_metadata_class(py::module_& scope);

// polarizability_exchange.cpp (module tavrel)
extern const FunctionDef kLegacyExchangeMatrixRiDef;
extern const FunctionDef kLegacyExchangeDiagonalRiDef;
extern const FunctionDef kLegacyExchangeSymmetricDef;
extern const FunctionDef kLegacyPolarizabilityP0Def;
extern const FunctionDef kLegacyPolarizabilityBatchDef;
extern const FunctionDef kEpsilonInverseDef;

// grids.cpp (module tavrel)
extern const FunctionDef kCreateFrequencyGridDef;
extern const FunctionDef kGaussLegendreQuadratureDef;
extern const FunctionDef kCreateOptimizedGlGridDef;
extern const FunctionDef kCreateImaginaryAxisGridDef;
extern const FunctionDef kCreateMinimaxGridDef;

// gw_core.cpp (module tavrel_core)
extern const FunctionDef kCorePolarizabilityP0Def;
extern const FunctionDef kCoreScreeningWDef;
extern const FunctionDef kCoreExchangeSelfenergyDef;
extern const FunctionDef kCoreGreenFunctionDef;
extern const FunctionDef kCoreSigmaCDiagonalDef;
extern const FunctionDef kCoreSigmaCDiagonalFixedDef;
extern const FunctionDef kCoreSigmaCPyscfCdDef;
extern const FunctionDef kCoreIntegrateSigmaCDef;
extern const FunctionDef kCoreSolveQpEquationDef;
extern const FunctionDef kCoreSpectroscopicPropertiesDef;
extern const FunctionDef kCoreDebugScreeningIntermediatesDef;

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

// df_mo.cpp
extern const FunctionDef kTransformToMoBasisDef;
extern const FunctionDef kTransform3centerMoDef;

// core_grids.cpp (tavrel_core)
extern const FunctionDef kCoreGaussLegendreGridDef;
extern const FunctionDef kCoreTransformToImaginaryAxisDef;
extern const FunctionDef kCoreTransformWeightsDef;
extern const FunctionDef kCoreTransformToImaginaryAxisPyscfDef;
extern const FunctionDef kCoreTransformWeightsPyscfDef;

// integrals.cpp
extern const FunctionDef kCompute3centerIntegralsDef;
extern const FunctionDef kGetIntegralDimensionsDef;
extern const FunctionDef kCompute2centerIntegralsDef;

// df_metric.cpp
extern const FunctionDef kComputeCholeskyMetricDef;

// df_metric_sqrt.cpp
extern const FunctionDef kComputeMetricSqrtDef;
extern const FunctionDef kApplyMetricSqrtDef;
extern const FunctionDef kApplyMetricInvSqrtDef;
extern const FunctionDef kVerifyMetricIdentityDef;

// df_mock.cpp
extern const FunctionDef kGenerateMockMoCoefficientsDef;

// pyscf_adapter.cpp
extern const FunctionDef kParsePyscfMolDef;
extern const FunctionDef kCompute2centerPyscfDef;
extern const FunctionDef kCompute3centerPyscfDef;

// evgw.cpp
extern const FunctionDef kEvgwDef;
extern const FunctionDef kRunEvgwDef;

// sigma_ac.cpp
extern const FunctionDef kComputeSigmaCAcDef;

// schema.cpp: the data-container class TavrelData
py::handle tavrel_data_class(py::module_& scope);

// schema_files.cpp: the array, DF-tensor and PySCF-data files and the chunk planner. The four methods of
// TavrelData read no field of the object; the class binds them under their names and docstrings and
// holds the object shared around the body.
struct MethodDef {
    const char* name;
    py::object (*body)(const py::args& args, const py::kwargs& kwargs);
    const char* doc;
};
extern const MethodDef kSaveArrayToHdf5Method;
extern const MethodDef kLoadArrayFromHdf5Method;
extern const MethodDef kSaveDfTensorsMethod;
extern const MethodDef kLoadDfTensorsMethod;
extern const FunctionDef kSavePyscfDataDef;
extern const FunctionDef kLoadPyscfDataDef;
extern const FunctionDef kOptimizeHdf5ChunksDef;

// validation.cpp: the classes and functions of tavrel_core.validation (type objects created once)
py::handle benchmark_result_class(py::module_& scope);
py::handle validation_stats_class(py::module_& scope);
extern const FunctionDef kComputeMadSimdDef;
extern const FunctionDef kComputeRmseDef;
extern const FunctionDef kComputeCorrelationDef;
extern const FunctionDef kDetectOutliersDef;
extern const FunctionDef kComputeValidationStatsDef;
extern const FunctionDef kBootstrapConfidenceIntervalDef;

}  // namespace tavrel::bind
