#pragma once

#include <filesystem>
#include <string>

namespace kestrova::testing {

// A fresh, uniquely named folder that is removed with everything in it when
// the object goes. Names are short so Unix socket paths inside fit.
class TempDir {
  public:
    explicit TempDir(const std::filesystem::path& base = "/tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace kestrova::testing
