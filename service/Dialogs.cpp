// Dialogs: see Dialogs.h.
#include "service/Dialogs.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "service/ProcessIdentity.h"
#include "service/SystemError.h"

namespace zel {

namespace {

void WriteAll(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// "zel::EOSError" -> "EOSError": the class name as its raiser spelt it.
std::string ClassName(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // Cut at the last "::" outside template arguments.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') {
      ++depth;
    } else if (name[i] == '>') {
      --depth;
    } else if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      start = i + 2;
    }
  }
  return name.substr(start);
}

std::string ModuleName() {
  try {
    return ExecutableFileName();
  } catch (const EOSError&) {
    return "?";
  }
}

}  // namespace

void ShowMessage(std::string_view title, std::string_view text, bool error) {
  std::string line;
  line.reserve(title.size() + text.size() + 3);
  line.append(title).append(": ").append(text).append("\n");
  WriteAll(error ? stderr : stdout, line);
}

void FatalErrorBox(const std::exception& e) {
  const std::type_info& type = typeid(e);
  std::string message = e.what();
  if (message.empty() || message.back() != '.') {
    message += '.';
  }
  // The address names the error's type: the throw site is not known here.
  char head[64];
  std::snprintf(head, sizeof head, "%p", static_cast<const void*>(&type));
  const std::string text = "Application Error: Exception " + ClassName(type) + " in module " +
                           ModuleName() + " at " + head + ".\r\n" + message + "\r\n";
  std::fflush(stdout);
  WriteAll(stderr, text);
  // _Exit: other threads may still run, so static destructors must not.
  std::_Exit(1);
}

}  // namespace zel
