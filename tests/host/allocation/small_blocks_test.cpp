// The host's operator new, linked into this test binary as into the host:
// blocks of every size keep their contents through heavy reuse, whichever
// thread frees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

struct Block {
  std::uint8_t* data;
  std::size_t size;
  std::uint8_t mark;
};

Block make(std::size_t size, std::uint8_t mark) {
  auto* data = static_cast<std::uint8_t*>(::operator new(size));
  std::memset(data, mark, size);
  return {data, size, mark};
}

bool intact(const Block& block) {
  return std::all_of(block.data, block.data + block.size,
                     [&](std::uint8_t byte) { return byte == block.mark; });
}

// The size of the mapping of this process that holds `address` (0 when none).
std::uintptr_t mapping_size(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t dash = line.find('-');
    const std::uintptr_t first = std::stoull(line.substr(0, dash), nullptr, 16);
    const std::uintptr_t last = std::stoull(line.substr(dash + 1), nullptr, 16);
    if (first <= at && at < last) return last - first;
  }
  return 0;
}

// Blocks up to 64 KB come from the reservation of the size classes (which
// may lie next to the medium blocks' one, so that the two show as one
// mapping); blocks beyond 2 MB from neither.
TEST(SmallBlocks, ComeFromTheReservedRangeAndLargerOnesDoNot) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{200}, std::size_t{1025},
                                 std::size_t{5000}, std::size_t{65535}}) {
    void* block = ::operator new(size);
    EXPECT_GE(mapping_size(block), std::uintptr_t{32} << 30) << size;
    ::operator delete(block);
  }
  void* large = ::operator new((std::size_t{2} << 20) + 1);
  EXPECT_LT(mapping_size(large), std::uintptr_t{16} << 30);
  ::operator delete(large);
}

// Blocks of 64 KB up to 2 MB: a reserved range of their own, a freed block
// taken again by the next block of its 64 KB step count, and contents kept
// while blocks of other sizes come and go.
TEST(MediumBlocks, ComeFromTheirRangeAndAreReusedByTheirStepCount) {
  const Block first = make(100000, 1);  // two steps
  EXPECT_GE(mapping_size(first.data), std::uintptr_t{16} << 30);
  void* const address = first.data;
  ::operator delete(first.data);
  const Block three_steps = make(140000, 2);
  EXPECT_NE(static_cast<void*>(three_steps.data), address);
  const Block again = make(70000, 3);  // two steps again
  EXPECT_EQ(static_cast<void*>(again.data), address);
  const Block largest = make(std::size_t{2} << 20, 4);
  const Block beyond = make((std::size_t{2} << 20) + 1, 5);
  EXPECT_GE(mapping_size(largest.data), std::uintptr_t{16} << 30);
  EXPECT_LT(mapping_size(beyond.data), std::uintptr_t{16} << 30);
  for (const Block& block : {three_steps, again, largest, beyond}) {
    EXPECT_TRUE(intact(block)) << block.size;
    ::operator delete(block.data);
  }
}

TEST(SmallBlocks, EverySizeIsAlignedDistinctAndKeepsItsBytesThroughReuse) {
  std::mt19937 random(7);
  std::vector<Block> live;
  std::set<const void*> addresses;
  // Every size around and between the class bounds, then random sizes, with
  // blocks freed in random order and their room taken again.
  for (std::size_t size = 0; size <= 1100; ++size) live.push_back(make(size, std::uint8_t(size)));
  for (std::size_t bound = 2048; bound <= 65536; bound *= 2)
    for (std::size_t size = bound * 5 / 8 - 2; size <= bound * 5 / 8 + 2; ++size)
      for (const std::size_t near : {size, bound * 3 / 4 + size % 3, bound - 1, bound, bound + 1})
        live.push_back(make(near, std::uint8_t(near)));
  for (int round = 0; round < 40000; ++round) {
    if (!live.empty() && random() % 2 == 0) {
      const std::size_t at = random() % live.size();
      ASSERT_TRUE(intact(live[at])) << "block of " << live[at].size << " bytes changed";
      ::operator delete(live[at].data, live[at].size);
      live[at] = live.back();
      live.pop_back();
    } else {
      const std::size_t size = random() % 4 == 0 ? random() % 70000 : random() % 1100;
      live.push_back(make(size, std::uint8_t(random())));
    }
  }
  for (const Block& block : live) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data) % 16, 0u) << block.size;
    EXPECT_TRUE(addresses.insert(block.data).second) << "two live blocks share an address";
    EXPECT_TRUE(intact(block)) << "block of " << block.size << " bytes changed";
  }
  for (const Block& block : live) ::operator delete(block.data);  // unsized, as well
}

TEST(SmallBlocks, BlocksFreedOnAnotherThreadAreReusedSafely) {
  std::vector<Block> made;
  for (std::size_t i = 0; i < 20000; ++i) made.push_back(make(8 + i % 600, std::uint8_t(i)));
  std::thread other([&] {
    for (std::size_t i = 0; i < made.size(); i += 2) ::operator delete(made[i].data);
    // The other thread now makes blocks from what it freed.
    std::vector<Block> again;
    for (std::size_t i = 0; i < 10000; ++i) again.push_back(make(8 + i % 600, 0x5a));
    for (const Block& block : again) {
      EXPECT_TRUE(intact(block));
      ::operator delete(block.data);
    }
  });
  other.join();
  for (std::size_t i = 1; i < made.size(); i += 2) {
    EXPECT_TRUE(intact(made[i]));
    ::operator delete(made[i].data);
  }
}

// What the converter does with them: containers of strings grown, erased and
// grown again keep exactly their contents.
TEST(SmallBlocks, ContainersOfStringsKeepTheirContents) {
  std::map<std::string, std::vector<std::int64_t>> ordered;
  std::unordered_map<std::string, std::string> hashed;
  for (int i = 0; i < 60000; ++i) {
    const std::string name = "gru_step_" + std::to_string(i) + "_gate_update_dense_bias";
    ordered[name] = std::vector<std::int64_t>(i % 9, i);
    hashed[name] = name + name;
    if (i % 3 == 0) {
      const std::string earlier = "gru_step_" + std::to_string(i / 2) + "_gate_update_dense_bias";
      ordered.erase(earlier);
      hashed.erase(earlier);
    }
  }
  std::size_t checked = 0;
  for (const auto& [name, values] : ordered) {
    const int i = std::stoi(name.substr(9));
    ASSERT_EQ(values, std::vector<std::int64_t>(i % 9, i)) << name;
    ASSERT_EQ(hashed.at(name), name + name);
    ++checked;
  }
  EXPECT_EQ(checked, hashed.size());
  EXPECT_GT(checked, 30000u);
}

}  // namespace
