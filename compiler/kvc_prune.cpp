// Leaving out unused routines. Pages include the site's libraries whole, so
// most of a module's code can be routines the page never calls; the machine
// decodes and translates every instruction of a module on each run.
//
// A routine is used when reachable code holds a MARK of it (the only way
// code names a routine); the code outside every routine (the entry jump
// and the program's body) is reachable. The rest is removed and every code
// address is moved: jump, loop and case targets, case-table entries and
// routine addresses. A dropped routine keeps its identifier, addressed at
// instruction 0; string constants that only its code loaded are left out.
#include <algorithm>

#include "compiler/kvc_internal.h"

namespace kiv::kvc::detail {

void Compiler::DropUnusedRoutines(int programIdent) {
  const int n = Here();
  if (routineCode_.empty() || n == 0) return;
  // owner[i]: the routine whose own code instruction i is, or -1.
  std::vector<int> owner(static_cast<size_t>(n), -1);
  for (size_t r = 0; r < routineCode_.size(); ++r) {
    const RoutineCode& rc = routineCode_[r];
    // The ranges are made as the code is emitted; anything unexpected
    // (an overlap, an address that moved) keeps the whole code.
    if (rc.start < 0 || rc.end > n || rc.start >= rc.end || rc.ident <= 0 ||
        static_cast<size_t>(rc.ident) >= idents_.size() ||
        idents_[static_cast<size_t>(rc.ident)].address != rc.start)
      return;
    for (int i = rc.start; i < rc.end; ++i) {
      if (owner[static_cast<size_t>(i)] != -1) return;
      owner[static_cast<size_t>(i)] = static_cast<int>(r);
    }
  }
  std::vector<int> routineOfIdent(idents_.size(), -1);
  for (size_t r = 0; r < routineCode_.size(); ++r)
    routineOfIdent[static_cast<size_t>(routineCode_[r].ident)] = static_cast<int>(r);

  std::vector<char> used(routineCode_.size(), 0);
  std::vector<int> work;
  auto scan = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const Instruction& in = code_[static_cast<size_t>(i)];
      if (in.opcode != static_cast<int16_t>(Op::MARK)) continue;
      if (in.y <= 0 || static_cast<size_t>(in.y) >= routineOfIdent.size()) continue;
      const int r = routineOfIdent[static_cast<size_t>(in.y)];
      if (r >= 0 && !used[static_cast<size_t>(r)]) {
        used[static_cast<size_t>(r)] = 1;
        work.push_back(r);
      }
    }
  };
  for (int i = 0; i < n; ++i)
    if (owner[static_cast<size_t>(i)] == -1) scan(i, i + 1);
  while (!work.empty()) {
    const RoutineCode& rc = routineCode_[static_cast<size_t>(work.back())];
    work.pop_back();
    scan(rc.start, rc.end);
  }
  if (std::all_of(used.begin(), used.end(), [](char u) { return u != 0; })) return;

  // Where each kept instruction goes; a dropped one maps to 0.
  std::vector<int32_t> moved(static_cast<size_t>(n), 0);
  int32_t next = 0;
  for (int i = 0; i < n; ++i) {
    const int r = owner[static_cast<size_t>(i)];
    if (r == -1 || used[static_cast<size_t>(r)]) moved[static_cast<size_t>(i)] = next++;
  }
  auto move = [&](int32_t at) { return at >= 0 && at < n ? moved[static_cast<size_t>(at)] : at; };
  // Case tables: the second entry of each pair is a target.
  std::vector<char> caseTarget(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const Instruction& in = code_[static_cast<size_t>(i)];
    if (in.opcode != static_cast<int16_t>(Op::CASE)) continue;
    for (int32_t h = in.y; h >= 0 && h + 1 < n &&
                           code_[static_cast<size_t>(h)].opcode == static_cast<int16_t>(Op::CASEENT) &&
                           code_[static_cast<size_t>(h + 1)].opcode == static_cast<int16_t>(Op::CASEENT);
         h += 2)
      caseTarget[static_cast<size_t>(h + 1)] = 1;
  }
  std::vector<Instruction> code;
  std::vector<Pos> pos;
  code.reserve(static_cast<size_t>(next));
  pos.reserve(static_cast<size_t>(next));
  for (int i = 0; i < n; ++i) {
    const int r = owner[static_cast<size_t>(i)];
    if (r != -1 && !used[static_cast<size_t>(r)]) continue;
    Instruction in = code_[static_cast<size_t>(i)];
    const OpcodeInfo* info = FindOpcode(in.opcode);
    if ((info && info->y == OperandKind::Target) || caseTarget[static_cast<size_t>(i)]) in.y = move(in.y);
    code.push_back(in);
    pos.push_back(codePos_[static_cast<size_t>(i)]);
  }
  for (size_t r = 0; r < routineCode_.size(); ++r) {
    IdentEntry& e = idents_[static_cast<size_t>(routineCode_[r].ident)];
    e.address = used[r] ? move(e.address) : 0;
  }
  // The program's own address is outside every routine.
  if (programIdent > 0 && static_cast<size_t>(programIdent) < idents_.size())
    idents_[static_cast<size_t>(programIdent)].address = move(idents_[static_cast<size_t>(programIdent)].address);
  code_ = std::move(code);
  codePos_ = std::move(pos);
  routineCode_.clear();

  // String constants only dropped code loaded go too; the others keep
  // their slots. Code names a constant's slot only as the operand of an
  // LDC, so a slot no LDC names is unused (an integer operand that happens
  // to equal a slot number keeps that string: harmless).
  std::vector<char> named(strings_.size() + 1, 0);
  for (const Instruction& in : code_)
    if (in.opcode == static_cast<int16_t>(Op::LDC) && in.y > 0 &&
        static_cast<size_t>(in.y) < named.size())
      named[static_cast<size_t>(in.y)] = 1;
  std::erase_if(strings_, [&](const std::pair<int, std::string>& s) {
    return s.first > 0 && static_cast<size_t>(s.first) < named.size() && !named[static_cast<size_t>(s.first)];
  });
}

}  // namespace kiv::kvc::detail
