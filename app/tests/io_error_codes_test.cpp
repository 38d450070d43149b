// What a failed file operation becomes in each area: one reading of the
// system error, and each area's code from it.
#include "storage/files.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "clones/store.h"
#include "library/store.h"
#include "mix/render.h"
#include "models/manager.h"
#include "support/temp_dir.h"

using namespace larkostra;
using clones::CloneError;
using library::LibraryError;
using mix::MixError;
using storage::IoFailure;

namespace {

struct Case {
  int error;
  IoFailure failure;
  LibraryError library;
  MixError mix;
  CloneError clones;
  PackError models;
};
// The library and the models count only a full device as "diskFull"; a mix
// counts an exceeded quota as one too.
const Case kCases[] = {
    {ENOENT, IoFailure::notFound, LibraryError::missing, MixError::missing, CloneError::missing,
     PackError::storage},
    {ENOSPC, IoFailure::noSpace, LibraryError::diskFull, MixError::diskFull, CloneError::storage,
     PackError::diskFull},
    {EDQUOT, IoFailure::quotaExceeded, LibraryError::storage, MixError::diskFull,
     CloneError::storage, PackError::storage},
    {EACCES, IoFailure::other, LibraryError::storage, MixError::output, CloneError::storage,
     PackError::storage},
    {EROFS, IoFailure::other, LibraryError::storage, MixError::output, CloneError::storage,
     PackError::storage},
    {EIO, IoFailure::other, LibraryError::storage, MixError::output, CloneError::storage,
     PackError::storage},
};

TEST(IoErrorCodes, EveryAreaReadsTheSystemErrorOnce) {
  for (const Case& c : kCases) {
    for (const std::error_code ec : {std::error_code(c.error, std::generic_category()),
                                     std::error_code(c.error, std::system_category())}) {
      const std::string what = ec.category().name() + std::string(" ") + ec.message();
      EXPECT_EQ(storage::io_failure(ec), c.failure) << what;
      EXPECT_EQ(library::library_error_kind(ec), c.library) << what;
      EXPECT_EQ(mix::mix_io_error_kind(ec), c.mix) << what;
      EXPECT_EQ(clones::clone_io_error_kind(ec), c.clones) << what;
      EXPECT_EQ(pack_io_error(ec), c.models) << what;
    }
  }
}

int g_write_error = 0;

// The same codes come out of the stores' real saves when the fault seam fails
// their write.
TEST(IoErrorCodes, AFailedWriteGivesTheStoresCode) {
  for (const Case& c : kCases) {
    larkostra::testing::TempDir root;
    const std::string data = root / "data", voices = root / "voices";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(voices);
    g_write_error = c.error;
    storage::set_fault_hook(+[](const char* op, const std::string&) {
      return std::string_view(op) == "write" ? g_write_error : 0;
    });
    auto saved = library::save_index(data, library::Index{});
    auto cloned = clones::save_clones(voices, {});
    storage::set_fault_hook(nullptr);
    const std::string what = std::error_code(c.error, std::generic_category()).message();
    ASSERT_FALSE(saved) << what;
    EXPECT_EQ(saved.error(), c.library) << what;
    ASSERT_FALSE(cloned) << what;
    EXPECT_EQ(cloned.error(), c.clones) << what;
    EXPECT_FALSE(std::filesystem::exists(library::index_path(data))) << what;
  }
}

}  // namespace
