/*
 * Holds the version string and author credit as compile-time constants.
 */
#pragma once

namespace tavrel {
inline constexpr const char* kVersion = "0.6.0";
inline constexpr const char* kAuthors = "The Tavrel developers";
}  // namespace tavrel
