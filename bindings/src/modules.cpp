// The two module initialisers. Both live in this one shared object, so the two modules share one
// process state (logging once-flag, thread pool). Registration order fixes __all__.
#include "bindings/common/module.hpp"
#include "bindings/src/entries.hpp"
#include "logging/logging.hpp"
#include "version.hpp"

namespace tavrel::bind {

namespace {

// The type is set as a plain attribute rather than through the registrar, so it is reachable as
// module.PanicException but stays out of __all__.
void export_panic_exception(py::module_& m) { py::setattr(m, "PanicException", panic_exception_type()); }

// Each add_function/add_class/add_value call appends in order, so moving a line here changes the
// order of the module's __all__.
void register_tavrel(Registrar& r) {
    // R1
    r.add_value("__version__", py::str(kVersion));

    // R2: module-level functions
    r.add_function(kVersionDef);
    r.add_function(kMetadataDef);
    r.add_function(kNoopKernelDef);
    r.add_function(kInitVornLoggingDef);
    // 5-7
    r.add_function(kCompute3centerIntegralsDef);
    r.add_function(kCompute2centerIntegralsDef);
    r.add_function(kGetIntegralDimensionsDef);
    // 8
    r.add_function(kTransformToMoBasisDef);
    // 9
    r.add_function(kComputeCholeskyMetricDef);
    // 10
    r.add_function(kGenerateMockMoCoefficientsDef);
    // 11-13
    r.add_function(kLegacyExchangeMatrixRiDef);
    r.add_function(kLegacyExchangeDiagonalRiDef);
    r.add_function(kLegacyExchangeSymmetricDef);
    // 14-15
    r.add_function(kEvgwDef);
    r.add_function(kRunEvgwDef);
    // 16-18
    r.add_function(kLegacyPolarizabilityP0Def);
    r.add_function(kLegacyPolarizabilityBatchDef);
    r.add_function(kEpsilonInverseDef);
    // 19-23
    r.add_function(kCreateFrequencyGridDef);
    r.add_function(kGaussLegendreQuadratureDef);
    r.add_function(kCreateOptimizedGlGridDef);
    r.add_function(kCreateImaginaryAxisGridDef);
    r.add_function(kCreateMinimaxGridDef);
    // 24-27
    r.add_function(kComputeMetricSqrtDef);
    r.add_function(kApplyMetricSqrtDef);
    r.add_function(kApplyMetricInvSqrtDef);
    r.add_function(kVerifyMetricIdentityDef);

    // R3: the PySCF-adapter functions
    r.add_function(kParsePyscfMolDef);
    r.add_function(kCompute2centerPyscfDef);
    r.add_function(kCompute3centerPyscfDef);
    r.add_function(kTransform3centerMoDef);

    // R4: the data container
    r.add_class("TavrelData", tavrel_data_class(r.module()));
    r.add_function(kSavePyscfDataDef);
    r.add_function(kLoadPyscfDataDef);
    r.add_function(kOptimizeHdf5ChunksDef);

    // R5: the analytic-continuation classes
    r.add_class("ACConfig", ac_config_class(r.module()));
    r.add_class("MultipoleModel", multipole_model_class(r.module()));
    r.add_class("PadeModel", pade_model_class(r.module()));
    r.add_class("AnalyticContinuationFitter", ac_fitter_class(r.module()));

    // R6: submodule bse
    py::module_ bse = new_submodule("bse");
    // A separate Registrar collects bse's own names, so they go into bse and not into tavrel's
    // list. Only the submodule object itself is then added to tavrel.
    Registrar b(bse);
    b.add_class("BSETDAKernel", bse_kernel_class(bse));
    b.add_class("DavidsonConfig", davidson_config_class(bse));
    b.add_function(kComputeOscillatorStrengthsDef);
    b.add_function(kComputeAbsorptionSpectrumDef);
    b.add_function(kAnalyzeExcitonDef);
    b.add_function(kComputeAmplitudeHeatmapDef);
    b.add_function(kComputeNtoDecompositionDef);
    b.add_function(kComputeParticipationRatioDef);
    b.add_function(kComputeHoleDensityDef);
    b.add_function(kComputeElectronDensityDef);
    b.add_function(kFindDominantTransitionDef);
    b.add_function(kVerifySvdRoundtripDef);
    b.add_function(kComputeNtosDef);
    b.add_function(kComputeDensityMatricesDef);
    b.add_function(kAnalyzeExcitonSimpleDef);
    r.add_submodule(bse);
    // A submodule made inside an extension has no package on disk. Entering it in sys.modules
    // under "tavrel.bse" is what lets `import tavrel.bse` and `from tavrel.bse import …` resolve,
    // besides attribute access.
    py::module_::import("sys").attr("modules")["tavrel.bse"] = bse;

    // R7: the DF-tensor classes
    register_df_classes(r);

    // The panic exception type, so that callers can catch it by name. Not in __all__, whose contents are
    // fixed.
    export_panic_exception(r.module());

    // R8: logging; its error does not fail the import
    (void)logging::init_logging();
}

// Unlike register_tavrel, this initialiser does not call init_logging at import. It adds
// __version__ last rather than first.
void register_tavrel_core(Registrar& r) {
    // C1: the GW building blocks
    r.add_function(kCorePolarizabilityP0Def);
    r.add_function(kCoreScreeningWDef);
    r.add_function(kCoreExchangeSelfenergyDef);
    r.add_function(kCoreGreenFunctionDef);
    r.add_function(kCoreSigmaCDiagonalDef);
    r.add_function(kCoreSigmaCDiagonalFixedDef);
    r.add_function(kCoreSigmaCPyscfCdDef);
    r.add_function(kCoreIntegrateSigmaCDef);
    r.add_function(kComputeSigmaCAcDef);
    r.add_function(kCoreSolveQpEquationDef);
    r.add_function(kCoreSpectroscopicPropertiesDef);
    r.add_function(kCoreDebugScreeningIntermediatesDef);

    // C2: the core module's own DF-tensor classes
    r.add_class("DFTensorsHDF5", core_df_tensors_class(r.module()));
    r.add_class("DFMetadata", core_df_metadata_class(r.module()));

    // C3: the frequency-grid functions
    r.add_function(kCoreGaussLegendreGridDef);
    r.add_function(kCoreTransformToImaginaryAxisDef);
    r.add_function(kCoreTransformWeightsDef);
    r.add_function(kCoreTransformToImaginaryAxisPyscfDef);
    r.add_function(kCoreTransformWeightsPyscfDef);

    // C4: submodule validation (not entered in sys.modules)
    py::module_ validation = new_submodule("validation");
    Registrar v(validation);
    v.add_class("BenchmarkResult", benchmark_result_class(validation));
    v.add_class("ValidationStats", validation_stats_class(validation));
    v.add_function(kComputeMadSimdDef);
    v.add_function(kComputeRmseDef);
    v.add_function(kComputeCorrelationDef);
    v.add_function(kDetectOutliersDef);
    v.add_function(kComputeValidationStatsDef);
    v.add_function(kBootstrapConfidenceIntervalDef);
    r.add_submodule(validation);

    // C5, C6
    r.add_value("__version__", py::str(kVersion));
    r.add_value("__author__", py::str(kAuthors));

    // The same panic exception type as in tavrel (not in __all__).
    export_panic_exception(r.module());
}

// The fields are name, doc, m_size 0 (no per-module state), then no method table, no slots
// (single-phase init), and no traverse, clear or free hooks. Functions come from the registrar
// instead of m_methods. CPython keeps a pointer to the def, so it has static storage.
PyModuleDef g_tavrel_def = {PyModuleDef_HEAD_INIT, "tavrel", "Tavrel Python module definition", 0, nullptr,
                            nullptr, nullptr, nullptr, nullptr};
PyModuleDef g_tavrel_core_def = {PyModuleDef_HEAD_INIT, "tavrel_core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
// Each module has its own cell, passed to init_module together with its def.
ModuleCell g_tavrel_cell;
ModuleCell g_tavrel_core_cell;

}  // namespace

}  // namespace tavrel::bind

// CPython finds the initialiser by the exported symbol PyInit_<module name>. extern "C" stops name
// mangling, and default visibility keeps the symbol exported when a build hides symbols by
// default. Both initialisers are exported from this one object.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tavrel() {
    return tavrel::bind::init_module(&tavrel::bind::g_tavrel_def, tavrel::bind::g_tavrel_cell,
                                     tavrel::bind::register_tavrel);
}

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tavrel_core() {
    return tavrel::bind::init_module(&tavrel::bind::g_tavrel_core_def, tavrel::bind::g_tavrel_core_cell,
                                     tavrel::bind::register_tavrel_core);
}
