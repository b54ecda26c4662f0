// Names and texts that programs outside this one rely on: other instances
// of the shell (older and newer releases alike), the Studio backend, the
// update service and the scripts that start the shell. They are fixed by
// those peers, not by us: changing one breaks a peer that cannot change
// with this program, so each is written here once and used from here.
#pragma once

#include <string_view>

namespace velto::peer {

// The single-instance bus protocol: a later launch of any release calls
// this method of this interface on the running instance's name.
inline constexpr const char* k_single_instance_interface = "org.SingleInstance.DBus";
inline constexpr const char* k_single_instance_method = "ExecuteCallback";

// The backend's lines: the members the shell reads, the one action it
// answers, the members of its answer, and the line that tells it to stop.
inline constexpr std::string_view k_backend_ready_member = "ready";
inline constexpr std::string_view k_backend_action_member = "action";
inline constexpr std::string_view k_backend_check_update_action = "check_update";
inline constexpr const char* k_backend_configured_member = "configured";
inline constexpr const char* k_backend_status_member = "status";
inline constexpr std::string_view k_backend_stop_line = "stop\n";

// Package types as the update service's keys and the package-type marker
// name them. The shell is packaged only as the first three; the service
// and the marker may name the others, which must still be understood.
inline constexpr std::string_view k_package_deb = "deb";
inline constexpr std::string_view k_package_rpm = "rpm";
inline constexpr std::string_view k_package_appimage = "appimage";
inline constexpr std::string_view k_package_msi = "msi";
inline constexpr std::string_view k_package_nsis = "nsis";
inline constexpr std::string_view k_package_unknown = "unknown";

// The refusals a start gives on standard error, which launch scripts and
// desktop tools match on.
inline constexpr const char* k_window_system_refusal = "Failed to initialize gtk backend!";
inline constexpr const char* k_setup_refusal = "Failed to setup app";
inline constexpr const char* k_start_refusal = "could not start Velto Studio";

// The exit status of a start that fails before the shell runs: no display,
// a missing library, a module missing or of another build, an assembly
// that fails.
inline constexpr int k_start_failure_status = 101;

}  // namespace velto::peer
