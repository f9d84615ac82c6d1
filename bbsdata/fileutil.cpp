// Placeholder implementation: replaced by the file utilities.
#include "bbsdata/fileutil.h"

#include <sys/stat.h>

#include "bbsdata/hostfs.h"

namespace kiv {
bool FileExist(std::string_view name) {
  struct stat st;
  return ::stat(ResolvePath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace kiv
