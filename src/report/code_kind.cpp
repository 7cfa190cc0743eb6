#include "src/report/code_kind.h"

#include <cctype>

#include "src/python/snippet.h"

namespace corvelant::report {
namespace {

constexpr std::string_view SITE_FOLDERS[] = {"/site-packages/", "/dist-packages/"};

// The part of the path after the folder installed code lives in; empty when
// it lives in none.
std::string_view under_site_folder(std::string_view filename) {
  for (std::string_view folder : SITE_FOLDERS) {
    if (size_t at = filename.rfind(folder); at != std::string_view::npos) return filename.substr(at + folder.size());
  }
  return {};
}

// The part after "lib/python3.X/" (the standard library's folder); empty
// when the path has no such folder.
std::string_view under_standard_library(std::string_view filename) {
  for (size_t at = filename.find("/lib/python3."); at != std::string_view::npos;
       at = filename.find("/lib/python3.", at + 1)) {
    size_t digits = at + std::string_view("/lib/python3.").size();
    size_t end = digits;
    while (end < filename.size() && std::isdigit(static_cast<unsigned char>(filename[end]))) ++end;
    if (end > digits && end < filename.size() && filename[end] == '/') return filename.substr(end + 1);
  }
  return {};
}

std::string dotted(std::string_view relative) {
  if (relative.ends_with(".py")) relative.remove_suffix(3);
  if (relative.ends_with("/__init__")) relative.remove_suffix(std::string_view("/__init__").size());
  std::string name(relative);
  for (char& c : name) {
    if (c == '/') c = '.';
  }
  return name;
}

}  // namespace

CodeKind code_kind(std::string_view filename) {
  if (filename == python::SNIPPET_FILE) return CodeKind::Profiler;
  if (filename.starts_with("<frozen ")) return CodeKind::StandardLibrary;
  // Code made at run time: the program's own when typed or exec'd, else a
  // library's (numpy's "<__array_function__ internals>").
  if (filename.starts_with('<')) {
    return filename == "<stdin>" || filename == "<string>" || filename == "<console>" ||
                   filename.starts_with("<ipython-input-")
               ? CodeKind::User
               : CodeKind::Package;
  }
  if (!under_site_folder(filename).empty()) return CodeKind::Package;
  if (!under_standard_library(filename).empty()) return CodeKind::StandardLibrary;
  // Shared libraries stand for the native threads they started.
  if (filename.ends_with(".so") || filename.find(".so.") != std::string_view::npos) return CodeKind::Package;
  return CodeKind::User;
}

std::string library_name(std::string_view filename) {
  if (std::string_view site = under_site_folder(filename); !site.empty()) {
    std::string_view top = site.substr(0, site.find('/'));
    if (top.ends_with(".py")) top.remove_suffix(3);
    return std::string(top);
  }
  if (filename.starts_with("<frozen ")) {
    std::string_view name = filename.substr(8);
    if (name.ends_with(">")) name.remove_suffix(1);
    return std::string(name);
  }
  if (filename == "<__array_function__ internals>") return "numpy";
  if (filename.starts_with('<')) return std::string(filename);
  if (std::string_view standard = under_standard_library(filename); !standard.empty()) return dotted(standard);
  size_t slash = filename.rfind('/');
  return std::string(slash == std::string_view::npos ? filename : filename.substr(slash + 1));
}

std::string module_name(std::string_view filename) {
  if (std::string_view site = under_site_folder(filename); !site.empty()) return dotted(site);
  if (std::string_view standard = under_standard_library(filename); !standard.empty()) return dotted(standard);
  // The user's own module: its file's name (a package's folder for __init__).
  std::string_view path = filename;
  if (path.ends_with("/__init__.py")) path.remove_suffix(std::string_view("/__init__.py").size());
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.ends_with(".py")) name.remove_suffix(3);
  return std::string(name);
}

}  // namespace corvelant::report
