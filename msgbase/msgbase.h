// The message-base object: one abstract class whose virtual operations are
// the same for JAM, Hudson and Squish, in a fixed slot order (numbered in the
// comments below). The shared behaviour lives here: the common header and
// its getters and setters, the text writer's PutText/PutLine, the line
// reader with wrap points, ReadTextLine, GoLast and the answers of
// operations a format does not support. Each format overrides only what
// differs and may add private operations after the table.
//
// Error codes: 0 success, the board's error number of a failed file
// operation, 5 when the base could not be locked, 500 when working memory
// could not be had; Hudson adds 99 (text file full) and 5000 (inconsistent
// files).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/strings.h"

namespace kiv {

enum : int32_t {
  kMbOk = 0,
  kMbLockFailed = 5,
  kMbNotSupported = 50,  // the format cannot do this (a Squish text rewrite)
  kMbTextFull = 99,
  kMbNoMemory = 500,
  kMbInconsistent = 5000,
};

// Mail types a poster chooses; the format stores them its own way.
enum : int32_t {
  kMailLocal = 0,
  kMailEcho = 1,
  kMailNet = 2,
};

// The common attribute flags. These are this object's own bits; each format
// maps them to its storage bits when it reads and writes a header.
enum : uint32_t {
  kAttrLocal = 1u << 0,
  kAttrReceived = 1u << 1,
  kAttrPrivate = 1u << 2,
  kAttrCrash = 1u << 3,
  kAttrKillSent = 1u << 4,
  kAttrSent = 1u << 5,
  kAttrAttach = 1u << 6,
  kAttrReceiptRequest = 1u << 7,
  kAttrAuditRequest = 1u << 8,
  kAttrIsReceipt = 1u << 9,
  kAttrFileRequest = 1u << 10,
  kAttrDeleted = 1u << 11,
  kAttrEchoed = 1u << 12,
  kAttrNetmail = 1u << 13,
};

// The header of the current message as every format exposes it.
struct MsgHeader {
  std::string from;
  std::string to;
  std::string subject;
  NetAddress origAddr;  // all zero: none
  NetAddress destAddr;
  std::string dateText;  // "MM-DD-YY"
  std::string timeText;  // "HH:MM"
  int32_t cost = 0;
  int32_t replyTo = 0;
  int32_t firstReply = 0;
  int32_t nextReply = 0;
  int32_t msgNum = 0;
  uint32_t attributes = 0;  // kAttr* bits
  int32_t mailType = kMailLocal;
};

inline constexpr char kNotImplementedLine[] = "!! Not implemented for this message base !!";
inline constexpr char kNoWholeText[] = "Not implemented for this messagebase!";

class MsgBaseObj {
 public:
  MsgBaseObj() = default;
  MsgBaseObj(const MsgBaseObj&) = delete;
  MsgBaseObj& operator=(const MsgBaseObj&) = delete;

  // 1. Free: releases the object and its blocks (the caller closes first).
  virtual ~MsgBaseObj() = default;
  // 2-8: the base's files.
  virtual void SetBasePath(std::string_view path) { basePath_ = std::string(path); }
  virtual int32_t OpenBase() = 0;
  virtual int32_t CloseBase() = 0;
  virtual int32_t CreateBase(int32_t maxMsgs, int32_t maxDays) = 0;
  virtual bool BaseExists() = 0;
  virtual bool LockBase() = 0;
  virtual bool UnlockBase() = 0;
  // 9-18: header setters.
  virtual void SetDestAddr(const NetAddress& addr) { header_.destAddr = addr; }
  virtual void SetOrigAddr(const NetAddress& addr) { header_.origAddr = addr; }
  virtual void SetFromName(std::string_view name) { header_.from = Cut(name, nameCapacity_); }
  virtual void SetToName(std::string_view name) { header_.to = Cut(name, nameCapacity_); }
  virtual void SetSubject(std::string_view text) { header_.subject = Cut(text, subjectCapacity_); }
  virtual void SetCost(int32_t cost) { header_.cost = cost; }
  virtual void SetReplyTo(int32_t number) { header_.replyTo = number; }
  virtual void SetFirstReply(int32_t number) { header_.firstReply = number; }
  virtual void SetDateText(std::string_view date) { header_.dateText = Cut(date, 8); }
  virtual void SetTimeText(std::string_view time) { header_.timeText = Cut(time, 5); }
  // 19-29: attribute setters.
  virtual void SetLocalFlag(bool on) { SetAttr(kAttrLocal, on); }
  virtual void SetReceivedFlag(bool on) { SetAttr(kAttrReceived, on); }
  virtual void SetPrivateFlag(bool on) { SetAttr(kAttrPrivate, on); }
  virtual void SetCrashFlag(bool on) { SetAttr(kAttrCrash, on); }
  virtual void SetKillSentFlag(bool on) { SetAttr(kAttrKillSent, on); }
  virtual void SetSentFlag(bool on) { SetAttr(kAttrSent, on); }
  virtual void SetAttachFlag(bool on) { SetAttr(kAttrAttach, on); }
  virtual void SetReceiptRequestFlag(bool on) { SetAttr(kAttrReceiptRequest, on); }
  virtual void SetAuditRequestFlag(bool on) { SetAttr(kAttrAuditRequest, on); }
  virtual void SetIsReceiptFlag(bool on) { SetAttr(kAttrIsReceipt, on); }
  virtual void SetFileRequestFlag(bool on) { SetAttr(kAttrFileRequest, on); }
  // 30-34: writing a message.
  virtual void PutText(std::string_view text);
  virtual void PutChar(char ch) = 0;
  virtual void PutLine(std::string_view text);
  virtual void PutKludgeLine(std::string_view line) { PutLine(line); }
  virtual int32_t WriteMessage() = 0;
  // 35-39: reading the text.
  virtual char ReadChar() = 0;
  virtual bool EndOfText() = 0;
  virtual std::string ReadLine(int32_t maxLen);
  virtual std::string ReadTextLine(int32_t maxLen);
  virtual bool LastLineWrapped() { return lineOpen_; }
  // 40-52: header getters.
  virtual std::string GetFromName() { return header_.from; }
  virtual std::string GetToName() { return header_.to; }
  virtual std::string GetSubject() { return header_.subject; }
  virtual int32_t GetCost() { return header_.cost; }
  virtual std::string GetDateText() { return header_.dateText; }
  virtual std::string GetTimeText() { return header_.timeText; }
  virtual int32_t GetReplyTo() { return header_.replyTo; }
  virtual int32_t GetFirstReply() { return header_.firstReply; }
  virtual int32_t GetNextReply() { return 0; }
  virtual void SetNextReply(int32_t) {}
  virtual int32_t GetMsgNum() { return header_.msgNum; }
  virtual NetAddress GetOrigAddr() { return header_.origAddr; }
  virtual NetAddress GetDestAddr() { return header_.destAddr; }
  // 53-65: attribute testers.
  virtual bool IsLocal() { return HasAttr(kAttrLocal); }
  virtual bool IsCrash() { return HasAttr(kAttrCrash); }
  virtual bool IsKillSent() { return HasAttr(kAttrKillSent); }
  virtual bool IsSent() { return HasAttr(kAttrSent); }
  virtual bool IsAttach() { return HasAttr(kAttrAttach); }
  virtual bool IsReceiptRequest() { return HasAttr(kAttrReceiptRequest); }
  virtual bool IsAuditRequest() { return HasAttr(kAttrAuditRequest); }
  virtual bool IsReceipt() { return HasAttr(kAttrIsReceipt); }
  virtual bool IsFileRequest() { return HasAttr(kAttrFileRequest); }
  virtual bool IsReceived() { return HasAttr(kAttrReceived); }
  virtual bool IsPrivate() { return HasAttr(kAttrPrivate); }
  virtual bool IsDeleted() { return HasAttr(kAttrDeleted); }
  virtual bool IsEchoed() { return HasAttr(kAttrEchoed); }
  // 66-70: positions, header, reader, new message.
  virtual int32_t GetPosition() = 0;
  virtual void SetPosition(int32_t position) = 0;
  virtual void ReadHeader() = 0;
  virtual void StartReading() = 0;
  virtual void NewMessage() = 0;
  // 71-80: navigation.
  virtual void GoTo(int32_t number) = 0;
  virtual void GoNext() = 0;
  virtual void GoPrevious() = 0;
  virtual bool IsFound() = 0;
  virtual void FirstForUser(std::string_view name, std::string_view handle) = 0;
  virtual void NextForUser() = 0;
  virtual bool FoundForUser() = 0;
  virtual int32_t GetHighMsgNum() = 0;
  virtual void SetMailType(int32_t type) { header_.mailType = type; }
  virtual int32_t GetBoardNum() { return 0; }
  // 81-90: changing messages, counts, last read, text positions.
  virtual int32_t RewriteHeader() = 0;
  virtual int32_t DeleteMessage() = 0;
  virtual void SetEchoFlag(bool) {}
  virtual int32_t CountMessages() = 0;
  virtual int32_t GetLastRead(int32_t userRecord, uint32_t nameCrc) = 0;
  virtual void SetLastRead(int32_t userRecord, int32_t msgNum, uint32_t nameCrc) = 0;
  virtual int32_t GetUniqueId() { return GetMsgNum(); }
  virtual int32_t GetTextPos() = 0;
  virtual void SetTextPos(int32_t position) = 0;
  virtual int32_t GoLast();
  // 91-95: netmail flag, text rewrite, whole text.
  virtual bool IsNetmail() { return HasAttr(kAttrNetmail); }
  virtual void SetNetmailFlag(bool on) { SetAttr(kAttrNetmail, on); }
  virtual void StartTextRewrite();
  virtual void RewriteText(int32_t& code);
  virtual std::string GetWholeText() { return kNoWholeText; }

  const std::string& BasePath() const { return basePath_; }
  const MsgHeader& Header() const { return header_; }

 protected:
  void SetAttr(uint32_t bit, bool on) {
    header_.attributes = on ? (header_.attributes | bit) : (header_.attributes & ~bit);
  }
  bool HasAttr(uint32_t bit) const { return (header_.attributes & bit) != 0; }
  static std::string Cut(std::string_view s, std::size_t n) {
    return std::string(s.substr(0, std::min(s.size(), n)));
  }
  // Writes a line into the page being produced (the response writer when
  // the program installed it, else standard output).
  static void WritePageLine(std::string_view line);

  // Set while the text being read or written has characters after its last
  // line end.
  bool lineOpen_ = false;
  MsgHeader header_;
  std::string basePath_;
  std::size_t nameCapacity_ = 255;
  std::size_t subjectCapacity_ = 255;
};

using MsgBasePtr = std::unique_ptr<MsgBaseObj>;

// Where WritePageLine sends its lines; installed from above.
void SetMsgBasePageWriter(std::function<void(std::string_view)> writer);

// The directory of the export lists a format appends to when it writes
// echomail or netmail (echomail.jam, netmail.jam, ...); empty writes none.
// The poster sets it before each write.
void SetExportListDirectory(std::string_view directory);
const std::string& ExportListDirectory();

// A fresh object of the format with that letter ("J", "S", "H"), none for
// another letter; msgbase/formats.cpp lists the formats.
MsgBasePtr NewFormatObject(char letter);

// The identifier of an area's base: "J" + JAM path, "S" + Squish path, or
// "H" + three-digit board number + Hudson directory. The format comes from
// the area record (attribute byte at 47, bit 7: JAM) and its extension
// record (byte 133, bit 2: Squish).
std::string MakeMsgId(std::span<const std::byte> areaRecord, std::span<const std::byte> areaKiv,
                      std::string_view msgBasePath);
// The same from the parts already taken out of the records.
std::string MakeMsgId(bool jam, bool squish, int32_t areaNumber, std::string_view basePath,
                      std::string_view msgBasePath);

// An object for the identifier's format letter (upper-cased; other letters
// give none), its path set from characters 2-129.
MsgBasePtr CreateBaseObject(std::string_view identifier);
// Creates the object, creates a missing base (200 messages, 10 days) and
// opens it; false and no object when any of that fails.
bool OpenOrCreateBase(std::string_view identifier, MsgBasePtr& object);
// CloseBase, then frees the object; false for no object or a failed close.
bool CloseAndFreeBase(MsgBasePtr& object);

}  // namespace kiv
