#include "common/blas.hpp"

#include <limits>

#include "common/error.hpp"

namespace tavrel::blas {

std::string lapack_failure_text(int info, std::string_view routine) {
    std::string text(routine);
    if (info < 0)
        text += " failed: invalid argument " + std::to_string(-info);
    else
        text += " failed: computational failure";
    text += " (info=" + std::to_string(info) + ")";
    return text;
}

void check_lapack(int info, std::string_view routine, std::string_view context) {
    if (info == 0) return;
    std::string msg(context);
    if (!msg.empty()) msg += ": ";
    msg += lapack_failure_text(info, routine);
    throw CoreError::numerical(std::move(msg));
}

int num_threads() { return openblas_get_num_threads(); }
void set_num_threads(int n) { openblas_set_num_threads(n); }

int dim(std::uint64_t n) {
    static_assert(sizeof(blasint) == sizeof(int) && sizeof(lapack_int) == sizeof(int));
    if (n > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        throw CoreError::invalid_input("matrix dimension " + std::to_string(n) + " exceeds the integer range of BLAS (" +
                                       std::to_string(std::numeric_limits<int>::max()) + ")");
    return static_cast<int>(n);
}

}  // namespace tavrel::blas
