// The folder watch against the real file system: each kind of change of a watched folder's
// entries is told as what it is, a folder watched for its entries only hears no writes, and
// nothing is told twice.
#include "platform/folder_watch.h"

#include "support/files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Change = FolderWatch::Change;

struct Seen {
  int folder;
  Change change;
  std::string name;
  bool entry_is_folder;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.folder << ", " << static_cast<int>(s.change) << ", \"" << s.name << "\", "
      << s.entry_is_folder << "}";
}

std::vector<Seen> take(FolderWatch& watch) {
  std::vector<Seen> seen;
  for (const auto& e : watch.take_events())
    seen.push_back({e.folder, e.change, e.name, e.entry_is_folder});
  return seen;
}

TEST(FolderWatch, EachChangeOfAWatchedFolderIsToldAsWhatItIs) {
  test::TempHome home;
  fs::path all = home.path() / "all";
  fs::path entries = home.path() / "entries";
  fs::create_directories(all);
  fs::create_directories(entries);
  auto watch = FolderWatch::open();
  ASSERT_TRUE(watch);
  auto a = watch->add(all, FolderWatch::Scope::everything);
  auto e = watch->add(entries, FolderWatch::Scope::entries);
  ASSERT_TRUE(a && e);
  EXPECT_NE(*a, *e);
  EXPECT_FALSE(watch->add(home.path() / "missing", FolderWatch::Scope::everything));
  EXPECT_TRUE(take(*watch).empty()) << "nothing happened yet";

  test::write_file(all / "f", "x");  // created, then written and closed
  test::write_file(entries / "g", "x");
  EXPECT_EQ(take(*watch), (std::vector<Seen>{{*a, Change::added_or_moved, "f", false},
                                             {*a, Change::content, "f", false},
                                             {*a, Change::content, "f", false},
                                             {*e, Change::added_or_moved, "g", false}}));
  EXPECT_TRUE(take(*watch).empty()) << "each change is told once";

  fs::last_write_time(all / "f", fs::file_time_type::clock::now());
  fs::last_write_time(entries / "g", fs::file_time_type::clock::now());
  EXPECT_EQ(take(*watch), (std::vector<Seen>{{*a, Change::content, "f", false}}));

  fs::rename(all / "f", all / "h");
  fs::create_directory(all / "sub");
  fs::remove(all / "h");
  fs::remove(entries / "g");
  EXPECT_EQ(take(*watch), (std::vector<Seen>{{*a, Change::added_or_moved, "f", false},
                                             {*a, Change::added_or_moved, "h", false},
                                             {*a, Change::added_or_moved, "sub", true},
                                             {*a, Change::removed, "h", false},
                                             {*e, Change::removed, "g", false}}));

  fs::remove_all(all);
  auto gone = take(*watch);
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.back(), (Seen{*a, Change::folder_gone, "", false}));
}

}  // namespace
}  // namespace velmora
