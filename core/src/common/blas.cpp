#include "common/blas.hpp"

#include "common/error.hpp"
#include "common/memory.hpp"

namespace tavrel::blas {

std::string lapack_failure_text(Int info, std::string_view routine) {
    std::string text(routine);
    if (info < 0)
        text += " failed: invalid argument " + std::to_string(-info);
    else
        text += " failed: computational failure";
    text += " (info=" + std::to_string(info) + ")";
    return text;
}

void check_lapack(Int info, std::string_view routine, std::string_view context) {
    if (info == 0) return;
    std::string msg(context);
    if (!msg.empty()) msg += ": ";
    msg += lapack_failure_text(info, routine);
    throw CoreError::numerical(std::move(msg));
}

int num_threads() { return openblas_get_num_threads(); }
void set_num_threads(int n) { openblas_set_num_threads(n); }

Int dim(std::uint64_t n) {
    // machine_bytes() / 8 is far below the 64-bit range, so what passes converts exactly. (The text of the
    // refusal is built only when there is one: this runs before every BLAS call.)
    const std::uint64_t bytes = memory::bytes_of(n, sizeof(double));
    if (bytes > memory::machine_bytes()) memory::require(bytes, "matrix dimension " + std::to_string(n));
    return static_cast<Int>(n);
}

}  // namespace tavrel::blas
