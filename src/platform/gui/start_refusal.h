// What a start that fails says on standard error and the status it ends
// with, which launch scripts and desktop tools match on.
#pragma once

namespace velto::gui {

inline constexpr const char* k_window_system_refusal = "Failed to initialize gtk backend!";
inline constexpr const char* k_setup_refusal = "Failed to setup app";
inline constexpr const char* k_start_refusal = "could not start Velto Studio";

// The exit status of a start that fails before the shell runs: no display,
// a missing library, a module missing or of another build, an assembly
// that fails.
inline constexpr int k_start_failure_status = 101;

}  // namespace velto::gui
