// The sock_ built-ins: TCP connections and servers over the five socket
// slots of the script session.
#pragma once

namespace kiv {

class BuiltinCall;

// The handler of the Sockets family. A slot number outside 1 to 5, or a
// slot without an object, answers false, -1, "(n/a)" or an empty text and
// does nothing else.
bool SocketBuiltins(BuiltinCall& call);

}  // namespace kiv
