// The fixed names the launcher and the installer it starts must agree on.
#pragma once

namespace ml {

// The installer's file name in the host folder, on every platform.
inline constexpr char kInstallerName[] = "ModuleInstall.exe";

// Set to "1" for the installers a silent run starts, so that the reference installer shows
// no window either; their command line stays the one module path.
inline constexpr char kSilentVariable[] = "MODULE_LAUNCHER_SILENT";

}  // namespace ml
