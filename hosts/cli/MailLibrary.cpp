/*
 * Finds the mail client library at run time, opens it and fills the object's function pointers
 * from the exported names. The constructor tries a list of paths in order and keeps the first that
 * loads, then looks up each export; a missing one throws, save for the two optional ones at the
 * end. The pointers hold only while the object lives, since its destructor closes the handle.
 */
#include "MailLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

// The library directory of an installation, relative to its prefix.
#ifndef KELVOR_INSTALL_LIBDIR
#define KELVOR_INSTALL_LIBDIR "lib"
#endif

namespace kelvor::cli {
namespace {

std::string ProgramDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

template <typename T>
void Bind(void* handle, const char* name, T& target) {
  void* symbol = dlsym(handle, name);
  if (!symbol) throw std::runtime_error(std::string("missing export ") + name);
  target = reinterpret_cast<T>(symbol);
}

}  // namespace

TMailLibrary::TMailLibrary() {
  std::string name = KELVOR_LIBRARY_NAME;
  std::string error;
  for (const std::string& candidate : {ProgramDirectory() + "/" + name,
                                       ProgramDirectory() + "/../" KELVOR_INSTALL_LIBDIR "/" + name,
                                       ProgramDirectory() + "/../lib/" + name,
                                       ProgramDirectory() + "/../src/host/" + name, name}) {
    // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails this
    // candidate instead of a later call.
    handle_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) break;
    // The first failure's text is kept, the one for the program's own directory; later candidates
    // do not replace it.
    if (error.empty()) error = dlerror();
  }
  if (!handle_) throw std::runtime_error("cannot load the mail library: " + error);
  Bind(handle_, "LoadMailDLL", LoadMailDLL);
  Bind(handle_, "GetUserNewMails", GetUserNewMails);
  Bind(handle_, "ChooseMail", ChooseMail);
  Bind(handle_, "SetEmailUsed", SetEmailUsed);
  Bind(handle_, "UnloadMailDLL", UnloadMailDLL);
  Bind(handle_, "KelvorStringCreate", StringCreate);
  Bind(handle_, "KelvorStringRetain", StringRetain);
  Bind(handle_, "KelvorStringRelease", StringRelease);
  Bind(handle_, "KelvorStringData", StringData);
  Bind(handle_, "KelvorStringLength", StringLength);
  // Looked up without Bind: an absent export leaves null, which callers test before the call.
  SetMailCheckOptions =
      reinterpret_cast<decltype(SetMailCheckOptions)>(dlsym(handle_, "SetMailCheckOptions"));
  SetMailTokenProvider =
      reinterpret_cast<decltype(SetMailTokenProvider)>(dlsym(handle_, "SetMailTokenProvider"));
}

TMailLibrary::~TMailLibrary() {
  if (handle_) dlclose(handle_);
}

}  // namespace kelvor::cli
