// Saving only a changed store: what was read from the file or saved last is
// not written again; a failed save is tried again next time.
#include "profile/save_on_change.h"

#include <gtest/gtest.h>

#include <vector>

namespace vardel::profile {
namespace {

const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(SaveOnChange, WritesOnlyAStoreThatDiffersFromTheFile) {
  std::vector<Store> written;
  bool failing = false;
  SaveOnChange saver([&](const Store& s) -> Status {
    if (failing) return fail("диск занят");
    written.push_back(s);
    return {};
  });
  const Store onDisk{kSeedHex, 0, {Profile{"Дом", "200::1", 3128, {"tcp://198.51.100.1:9001"}}}};
  Store changed = onDisk;
  changed.Selected = 1;

  // A fresh store (no file yet) is written on its first save.
  ASSERT_TRUE(saver.save(onDisk));
  ASSERT_TRUE(saver.save(onDisk));  // a second connect with nothing changed
  EXPECT_EQ(written, std::vector<Store>{onDisk});

  failing = true;
  EXPECT_FALSE(saver.save(changed));
  failing = false;
  ASSERT_TRUE(saver.save(changed));  // the failed save did not count
  EXPECT_EQ(written, (std::vector<Store>{onDisk, changed}));

  // A store read from the file is not written back unchanged.
  SaveOnChange loaded([&](const Store& s) -> Status {
    written.push_back(s);
    return {};
  });
  written.clear();
  loaded.onDisk(onDisk);
  ASSERT_TRUE(loaded.save(onDisk));
  EXPECT_TRUE(written.empty());
  ASSERT_TRUE(loaded.save(changed));
  EXPECT_EQ(written, std::vector<Store>{changed});
}

}  // namespace
}  // namespace vardel::profile
