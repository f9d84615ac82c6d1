// The sock_ built-ins: argument handling around tTcpClient and tTcpServer.
#include "cgi/socket_builtins.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/builtins.h"
#include "engine/gate.h"
#include "engine/state.h"
#include "support/tcp.h"

namespace kiv {

namespace {

// The object of the call's slot (argument 0), nullptr when there is none.
tTcpServer* SlotObject(BuiltinCall& c) {
  // Scripts count slots from 1, the vector from 0.
  const int32_t slot = c.Int(0);
  auto& slots = c.Session().sockets;
  if (slot < 1 || slot > static_cast<int32_t>(slots.size())) return nullptr;
  // The slot keeps ownership. The bare pointer is good only until the slot is reset or replaced,
  // so it must not be used after either.
  return slots[static_cast<size_t>(slot - 1)].get();
}

// How many bytes of record argument k a transfer of length may touch: the
// length cut to the record's image; -1 when the argument is no record.
int32_t ImageLength(BuiltinCall& c, int k, int32_t length) {
  const int32_t size = c.RecordSize(k);
  if (size < 0) return -1;
  const auto capacity = static_cast<int32_t>(c.RecordBuffer(k).size());
  // A negative length becomes 0, and a request for 500 bytes of a 200-byte record with a 128-byte
  // buffer becomes 128. This bound is what keeps socket transfers inside the record's memory.
  return std::clamp(length, 0, std::min(size, capacity));
}

// The built-ins that need no object in the slot.
bool SlotlessBuiltins(BuiltinCall& c) {
  switch (c.Number()) {
    case BuiltinNumber("sock_init"): {
      const int32_t slot = c.Int(0);
      auto& slots = c.Session().sockets;
      // The old object's sockets stay open: their handles may live on in
      // other slots.
      if (slot >= 1 && slot <= static_cast<int32_t>(slots.size()))
        slots[static_cast<size_t>(slot - 1)] = std::make_shared<tTcpServer>();
      return true;
    }
    case BuiltinNumber("sock_geterror"): c.ReturnInt(LastSocketError()); return true;
    case BuiltinNumber("sock_dosleep"):
      // Zero or a negative time returns at once; otherwise the calling thread is blocked for the
      // whole time. Argument 0 is not looked at.
      if (c.Int(1) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.Int(1)));
      return true;
    // Tells SocketBuiltins that this number needs an object in its slot.
    default: return false;
  }
}

// The answers of a slot without an object.
void AnswerEmptySlot(BuiltinCall& c) {
  // Output arguments are filled first, so that a script does not go on with a value left from an
  // earlier call. A built-in with a further output argument needs its own case here.
  switch (c.Number()) {
    case BuiltinNumber("sock_connectto"): c.SetStr(3, ""); break;
    case BuiltinNumber("sock_setupserver"): c.SetStr(2, ""); break;
    case BuiltinNumber("sock_recvstrln"):
    case BuiltinNumber("sock_recvstring"): c.SetStr(1, ""); break;
    case BuiltinNumber("sock_resolveaddr"): c.SetStr(2, ""); break;
    case BuiltinNumber("sock_sendbuf"):
    case BuiltinNumber("sock_recvbuf"): c.SetInt(3, -1); break;
    default: break;
  }
  // The result follows the kind declared in the built-in's table row, so it needs no case per
  // number. For sock_connectto on an empty slot, argument 3 becomes "" and the Boolean result
  // false.
  switch (c.Row().result) {
    case BuiltinResult::Boolean: c.ReturnBool(false); break;
    case BuiltinResult::Integer: c.ReturnInt(-1); break;
    case BuiltinResult::String: c.ReturnStr("(n/a)"); break;
    default: break;
  }
}

}  // namespace

// The slotless built-ins go first because sock_init has to work on an empty slot, which the lookup
// after it would turn away. From there on sock is not null, and the cases need no check of their
// own.
bool SocketBuiltins(BuiltinCall& c) {
  if (SlotlessBuiltins(c)) return true;
  tTcpServer* sock = SlotObject(c);
  if (!sock) {
    AnswerEmptySlot(c);
    return true;
  }
  // Receives the text output of whichever call runs below; each case copies it to the script's
  // argument after the call has filled it.
  std::string text;
  switch (c.Number()) {
    // SlotObject has already accepted the slot number, so the index is in range. sock dangles if
    // this was the last owner, hence the immediate return.
    case BuiltinNumber("sock_done"):
      // Neither socket is closed, as with sock_init.
      c.Session().sockets[static_cast<size_t>(c.Int(0) - 1)].reset();
      return true;
    case BuiltinNumber("sock_connectto"): {
      const bool ok = sock->ConnectToServer(c.Str(1), c.Int(2), text);
      // Stored whether or not the connection succeeded, so the script gets the text along with a
      // false result too.
      c.SetStr(3, text);
      c.ReturnBool(ok);
      return true;
    }
    case BuiltinNumber("sock_gethandle"): c.ReturnInt(sock->Handle()); return true;
    case BuiltinNumber("sock_dataavailable"): c.ReturnBool(sock->SockDataAvailable()); return true;
    case BuiltinNumber("sock_connectionalive"): c.ReturnBool(sock->ConnectionAlive()); return true;
    case BuiltinNumber("sock_sendstrln"): sock->SendStrLn(c.Str(1)); return true;
    case BuiltinNumber("sock_sendstr"): sock->SendStr(c.Str(1)); return true;
    case BuiltinNumber("sock_sendbuf"): {
      const int32_t length = ImageLength(c, 1, c.Int(2));
      std::span<uint8_t> image = c.ExportRecord(1);
      // With -1 the image is left alone and nothing is sent; argument 3 then reports the -1. For a
      // 100-byte record and a length of 250, at most 100 bytes are offered to the socket.
      c.SetInt(3, length < 0 ? -1 : sock->SendBuf(image.data(), length));
      return true;
    }
    case BuiltinNumber("sock_recvbuf"): {
      const int32_t length = ImageLength(c, 1, c.Int(2));
      if (length < 0) {
        c.SetInt(3, -1);
        return true;
      }
      // The bytes beyond those received keep the record's own values.
      std::span<uint8_t> image = c.ExportRecord(1);
      const int32_t count = sock->RecvBuf(image.data(), length);
      // The received bytes reach the script's record only through this step, since RecvBuf wrote
      // to the exported image. It runs whatever the count is.
      c.ImportRecord(1);
      c.SetInt(3, count);
      return true;
    }
    case BuiltinNumber("sock_disconnect"): sock->Disconnect(); return true;
    case BuiltinNumber("sock_waitfordata"): sock->WaitForData(); return true;
    case BuiltinNumber("sock_flushdata"): sock->FlushData(); return true;
    case BuiltinNumber("sock_recvstrln"): {
      const bool found = sock->RecvStrLn(text, c.Bool(2));
      c.SetStr(1, text);
      c.ReturnBool(found);
      return true;
    }
    case BuiltinNumber("sock_recvstring"): {
      const bool found = sock->RecvString(text, c.Bool(2));
      c.SetStr(1, text);
      c.ReturnBool(found);
      return true;
    }
    case BuiltinNumber("sock_resolveaddr"): {
      // Uses no state of the slot's object, yet an empty slot has already been answered above, so
      // scripts need sock_init before resolving a name.
      const bool ok = tTcpClient::ResolveAddr(c.Str(1), text);
      c.SetStr(2, text);
      c.ReturnBool(ok);
      return true;
    }
    case BuiltinNumber("sock_connectedip"): c.ReturnStr(sock->ConnectedIP()); return true;
    case BuiltinNumber("sock_setkeepalive"): sock->SetKeepAlive(c.Bool(1)); return true;
    case BuiltinNumber("sock_getkeepalive"): c.ReturnBool(sock->KeepAlive()); return true;
    case BuiltinNumber("sock_setreuseaddr"): sock->SetReuseAddress(c.Bool(1)); return true;
    case BuiltinNumber("sock_getreuseaddr"): c.ReturnBool(sock->ReuseAddress()); return true;
    case BuiltinNumber("sock_setserverhandle"): sock->SetServerHandle(c.Int(1)); return true;
    case BuiltinNumber("sock_getserverhandle"): c.ReturnInt(sock->ServerHandle()); return true;
    case BuiltinNumber("sock_setupserver"): {
      // The script's argument order differs from the method's: argument 3 goes first. Script
      // integers are signed, so the cast keeps the 32-bit pattern of a negative one: -1 arrives as
      // 4294967295.
      const bool ok = sock->SetupServer(static_cast<uint32_t>(c.Int(3)), c.Int(1), text);
      c.SetStr(2, text);
      c.ReturnBool(ok);
      return true;
    }
    case BuiltinNumber("sock_accept"): {
      // The record's image is the address area; the address is not
      // converted back into the record.
      const int32_t length = ImageLength(c, 1, c.Int(2));
      std::span<uint8_t> image = c.ExportRecord(1);
      // Without a record, or with a length of 0 or less, Accept gets a null area of size 0, so the
      // two arguments always agree.
      c.ReturnInt(sock->Accept(length > 0 ? image.data() : nullptr, std::max(length, 0)));
      return true;
    }
    case BuiltinNumber("sock_setsockethandle"): sock->SetHandle(c.Int(1)); return true;
    case BuiltinNumber("sock_setblocking"): sock->SetBlocking(c.Bool(1)); return true;
    case BuiltinNumber("sock_getblocking"): c.ReturnBool(sock->Blocking()); return true;
    default: return false;
  }
}

}  // namespace kiv
