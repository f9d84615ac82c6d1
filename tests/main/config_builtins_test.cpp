// The configuration's address built-ins, run by kivweb from a script with a
// record variable of four 16-bit fields.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "engine/builtins.h"

namespace {

using kiv::Op;

std::string Address(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  std::string r;
  for (uint16_t v : {zone, net, node, point}) {
    r += static_cast<char>(v & 0xff);
    r += static_cast<char>(v >> 8);
  }
  return r;
}

// Writes the four fields of getaddress(n) for each n of reads, then stores
// the last address read with setaddress for each of stores, then reads
// again.
std::string AddressScript(const std::vector<int>& reads, const std::vector<int>& stores,
                          const std::vector<int>& rereads) {
  constexpr int kVar = 7;
  kivtest::ModuleBuilder m(8);
  // record zone, net, node, point: integer[2] end, a variable at cell 7.
  m.idents.resize(7);
  for (int i = 0; i < 4; ++i) {
    kiv::IdentEntry& f = m.idents[static_cast<size_t>(2 + i)];
    f.type = kiv::kTypeInteger;
    f.imageSize = 2;
    f.address = i;
    f.link = static_cast<int16_t>(i == 0 ? 0 : 1 + i);
  }
  kiv::BlockEntry record;
  record.lastIdent = 5;
  record.imageSize = 8;
  m.blocks.push_back(record);
  m.idents[6].type = kiv::kTypeRecord;
  m.idents[6].level = 1;
  m.idents[6].address = kVar;
  m.idents[6].reference = static_cast<int16_t>(m.blocks.size() - 1);
  const int site = m.AddCallSite("iE00061");
  int32_t slot = 10;
  m.AddString(slot, " ");
  auto call = [&](const char* name, int n) {
    m.Emit(Op::LDC, 0, n);
    m.Emit(Op::LDA, 1, kVar);
    m.Emit(Op::BUILTIN, static_cast<int16_t>(kiv::BuiltinNumber(name)), site);
  };
  auto read = [&](int n) {
    call("getaddress", n);
    for (int k = 0; k < 4; ++k) {
      m.Emit(Op::LDV, 1, kVar + k);
      m.Emit(Op::WRITE, 0, kiv::kTypeInteger);
      m.Emit(Op::LDC, 0, slot);
      m.Emit(Op::WRITES);
    }
  };
  for (int n : reads) read(n);
  for (int n : stores) call("setaddress", n);
  for (int n : rereads) read(n);
  m.Emit(Op::HALT);
  std::vector<std::byte> image = m.Build();
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

TEST(ConfigBuiltins, AddressesFromTheConfigurationAndAkasBbs) {
  kivtest::Board board;
  std::string ra = kivtest::ReadFile(board.Dir() + "config.ra");
  ra.replace(1178 + 3 * 8, 8, Address(2, 280, 5, 0));
  kivtest::WriteFile(board.Dir() + "config.ra", ra);
  kivtest::WriteFile(board.Dir() + "akas.bbs",
                     Address(1, 1, 1, 1) + Address(9, 9, 9, 9) + Address(21, 22, 23, 24) + "abc");
  // 12 is record 2 of akas.bbs; 13 is only a cut-off record: zeros; 300 is
  // no address number. Storing 12's address as 3 changes the memory only,
  // as 11 it changes akas.bbs.
  board.AddScript("addr.kvm", AddressScript({3, 13, 300, 12}, {3, 11}, {3}));
  auto r = board.Cgi("action=3&script=addr");
  EXPECT_EQ(r.out, "2 280 5 0 0 0 0 0 0 0 0 0 21 22 23 24 21 22 23 24 ");
  EXPECT_EQ(kivtest::ReadFile(board.Dir() + "config.ra"), ra);
  EXPECT_EQ(kivtest::ReadFile(board.Dir() + "akas.bbs"),
            Address(1, 1, 1, 1) + Address(21, 22, 23, 24) + Address(21, 22, 23, 24) + "abc");
}

}  // namespace
