// The errno map of IoErrorKind against the numbers of Python's errno module: every listed
// symbolic name to its kind, and every other number the platform defines to Uncategorized.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "support/external.hpp"

namespace quarvel {
namespace {

// The names this table lists; every other number is "Uncategorized".
constexpr const char* kPythonTable = R"(
import errno
listed = {
    "ENOENT": "NotFound", "EPERM": "PermissionDenied", "EACCES": "PermissionDenied",
    "ECONNREFUSED": "ConnectionRefused", "ECONNRESET": "ConnectionReset", "EHOSTUNREACH": "HostUnreachable",
    "ENETUNREACH": "NetworkUnreachable", "ECONNABORTED": "ConnectionAborted", "ENOTCONN": "NotConnected",
    "EADDRINUSE": "AddrInUse", "EADDRNOTAVAIL": "AddrNotAvailable", "ENETDOWN": "NetworkDown",
    "EPIPE": "BrokenPipe", "EEXIST": "AlreadyExists", "EAGAIN": "WouldBlock", "ENOTDIR": "NotADirectory",
    "EISDIR": "IsADirectory", "ENOTEMPTY": "DirectoryNotEmpty", "EROFS": "ReadOnlyFilesystem",
    "ELOOP": "FilesystemLoop", "ESTALE": "StaleNetworkFileHandle", "EINVAL": "InvalidInput",
    "ETIMEDOUT": "TimedOut", "ENOSPC": "StorageFull", "ESPIPE": "NotSeekable", "EDQUOT": "QuotaExceeded",
    "EFBIG": "FileTooLarge", "EBUSY": "ResourceBusy", "ETXTBSY": "ExecutableFileBusy", "EDEADLK": "Deadlock",
    "EXDEV": "CrossesDevices", "EMLINK": "TooManyLinks", "ENAMETOOLONG": "InvalidFilename",
    "E2BIG": "ArgumentListTooLong", "EINTR": "Interrupted", "ENOSYS": "Unsupported", "EOPNOTSUPP": "Unsupported",
    "ENOMEM": "OutOfMemory", "EINPROGRESS": "InProgress", "ENFILE": "TooManyOpenFiles", "EMFILE": "TooManyOpenFiles",
}
by_number = {getattr(errno, name): kind for name, kind in listed.items()}
for number in sorted(set(errno.errorcode) | set(by_number)):
    print(number, by_number.get(number, "Uncategorized"))
)";

// Checks our map against the numbers a Python child process reports, since errno values differ
// between platforms and must not be written out here. Each output line is a number and a kind
// name.
TEST(IoErrorKind, ErrnoMapMatchesPythonsNumbers) {
  const auto table = testing::run_command({testing::test_python(), "-c", kPythonTable});
  ASSERT_TRUE(table) << "python failed";
  std::istringstream in(*table);
  int number;
  std::string kind;
  int rows = 0, uncategorized = 0;
  // Extraction stops at the end of the output, or at the first token that does not fit, so garbled
  // output would only end the loop early. The row counts below catch a table cut short.
  while (in >> number >> kind) {
    // Kinds are compared by name because text is all the script can print.
    EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(number)), kind) << "errno " << number;
    ++rows;
    // The comparison adds 1 or 0.
    uncategorized += kind == "Uncategorized";
  }
  // Without these floors an empty or tiny table would pass with nothing compared.
  EXPECT_GT(rows, 100);
  EXPECT_GT(uncategorized, 50);  // EIO, ENXIO, ... are among them
  // The script prints neither 0 nor 100000, so the numbers outside the table are tried by hand.
  EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(0)), "Uncategorized");
  EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(100000)), "Uncategorized");
}

}  // namespace
}  // namespace quarvel
