// Installs the board's built-in families with the gate. The engine knows no
// family above it: whoever starts the machine registers them.
#pragma once

namespace kiv {

// Configuration, files and directories, users, online users and languages,
// with the hooks the engine asks them through (session user, system path).
void RegisterBoardFamilies();

}  // namespace kiv
