#include "writer/file_io.h"

#include <cstring>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

FilePtr open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  // A file written is shared for deletion too, so that cabsfx-tool's Ctrl-C
  // handler can remove a partial output while it is open. "D" removes the
  // file when closed, however the run ends. Should this fail, _wfopen below
  // fails the same way and says why in errno.
  if (mode[0] == 'w') {
    const DWORD flags = std::strchr(mode, 'D') ? FILE_FLAG_DELETE_ON_CLOSE : 0;
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    const int fd =
        h == INVALID_HANDLE_VALUE ? -1 : _open_osfhandle(intptr_t(h), _O_RDWR | _O_BINARY);
    if (fd == -1 && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (std::FILE* file = fd == -1 ? nullptr : _fdopen(fd, "w+b")) return FilePtr(file);
    if (fd != -1) _close(fd);
  }
  std::wstring wide_mode;
  for (const char* p = mode; *p; ++p) wide_mode.push_back(wchar_t(*p));
  return FilePtr(_wfopen(path.c_str(), wide_mode.c_str()));
#else
  return FilePtr(std::fopen(path.c_str(), mode));
#endif
}

bool seek_file(std::FILE* file, int64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, offset, SEEK_SET) == 0;
#else
  return fseeko(file, off_t(offset), SEEK_SET) == 0;
#endif
}

int64_t tell_file(std::FILE* file) {
#ifdef _WIN32
  return _ftelli64(file);
#else
  return int64_t(ftello(file));
#endif
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
