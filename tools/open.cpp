// `open`: the macOS program's argument forms that Velmora uses, on the Linux desktop.
//
//   open -a BUNDLE [--args ARG...]   start the bundle's executable, detached, with ARGs
//   open [--] PATH_OR_URL            hand the target to the desktop's default handler
//   open -R PATH                     reveal the file in the file manager
//
// The bundle's executable is Contents/MacOS/<CFBundleExecutable of Contents/Info.plist>.
// Exit status 0 on success, 1 with a message on standard error otherwise.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "Usage: open [-a <application>] [-R] [--args arguments] [--] <file or URL>\n";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty())
    std::fprintf(stderr, "open: %s\n", problem.c_str());
  std::fputs(std::string(kUsage).c_str(), stderr);
  std::exit(1);
}

// --- A small XML property-list reader: the top-level dictionary's string values ---------

std::string decode_entities(std::string_view text, bool& ok) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    std::size_t end = text.find(';', i);
    if (end == std::string_view::npos || end - i > 12) {
      ok = false;
      return {};
    }
    std::string_view name = text.substr(i + 1, end - i - 1);
    if (name == "amp")
      out += '&';
    else if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "quot")
      out += '"';
    else if (name == "apos")
      out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      unsigned long code = 0;
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits(name.substr(hex ? 2 : 1));
      char* stop = nullptr;
      if (digits.empty()) {
        ok = false;
        return {};
      }
      code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      if (*stop != '\0' || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ok = false;
        return {};
      }
      if (code < 0x80) {
        out += static_cast<char>(code);
      } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      }
    } else {
      ok = false;
      return {};
    }
    i = end + 1;
  }
  return out;
}

struct XmlToken {
  enum Kind { Open, Close, Empty, Text } kind;
  std::string value;  // element name, or the raw text
};

// Splits the document into element tags and text, skipping the declaration, processing
// instructions, comments and the document type. Attributes are dropped.
std::optional<std::vector<XmlToken>> tokenize_xml(std::string_view doc) {
  std::vector<XmlToken> tokens;
  std::size_t i = 0;
  while (i < doc.size()) {
    if (doc[i] != '<') {
      std::size_t next = doc.find('<', i);
      if (next == std::string_view::npos)
        next = doc.size();
      tokens.push_back({XmlToken::Text, std::string(doc.substr(i, next - i))});
      i = next;
      continue;
    }
    std::string_view rest = doc.substr(i);
    std::size_t end;
    if (rest.starts_with("<!--")) {
      end = doc.find("-->", i + 4);
      if (end == std::string_view::npos)
        return std::nullopt;
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<?")) {
      end = doc.find("?>", i + 2);
      if (end == std::string_view::npos)
        return std::nullopt;
      i = end + 2;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      end = doc.find("]]>", i + 9);
      if (end == std::string_view::npos)
        return std::nullopt;
      // Stored as text with its markup characters escaped, so decoding gives it back.
      std::string raw;
      for (char c : doc.substr(i + 9, end - i - 9))
        raw += c == '&' ? std::string("&amp;") : std::string(1, c);
      tokens.push_back({XmlToken::Text, raw});
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<!")) {
      end = doc.find('>', i);
      if (end == std::string_view::npos)
        return std::nullopt;
      i = end + 1;
      continue;
    }
    end = doc.find('>', i);
    if (end == std::string_view::npos)
      return std::nullopt;
    std::string_view inner = doc.substr(i + 1, end - i - 1);
    XmlToken token{XmlToken::Open, {}};
    if (inner.starts_with("/")) {
      token.kind = XmlToken::Close;
      inner.remove_prefix(1);
    } else if (inner.ends_with("/")) {
      token.kind = XmlToken::Empty;
      inner.remove_suffix(1);
    }
    std::size_t name_end = inner.find_first_of(" \t\r\n");
    token.value = std::string(inner.substr(0, name_end));
    if (token.value.empty())
      return std::nullopt;
    tokens.push_back(std::move(token));
    i = end + 1;
  }
  return tokens;
}

// The string value of `key` in the plist's top-level dictionary.
std::optional<std::string> plist_string(std::string_view doc, std::string_view key) {
  auto tokens = tokenize_xml(doc);
  if (!tokens)
    return std::nullopt;
  std::vector<std::string> stack;
  std::optional<std::string> pending_key;
  bool want_key_text = false;
  std::string key_text;
  std::string value_text;
  bool in_value_string = false;
  for (const auto& t : *tokens) {
    switch (t.kind) {
      case XmlToken::Open:
        // Inside the top-level dict: plist > dict.
        if (stack.size() == 2 && stack[0] == "plist" && stack[1] == "dict") {
          if (t.value == "key") {
            want_key_text = true;
            key_text.clear();
          } else if (t.value == "string" && pending_key) {
            in_value_string = true;
            value_text.clear();
          }
        }
        stack.push_back(t.value);
        break;
      case XmlToken::Empty:
        if (stack.size() == 2 && pending_key) {
          if (*pending_key == key && t.value == "string")
            return std::string();
          pending_key.reset();
        }
        break;
      case XmlToken::Text:
        if (want_key_text)
          key_text += t.value;
        if (in_value_string)
          value_text += t.value;
        break;
      case XmlToken::Close:
        if (stack.empty() || stack.back() != t.value)
          return std::nullopt;
        stack.pop_back();
        if (stack.size() == 2 && stack[1] == "dict") {
          bool ok = true;
          if (t.value == "key") {
            want_key_text = false;
            pending_key = decode_entities(key_text, ok);
            if (!ok)
              return std::nullopt;
          } else if (pending_key) {
            if (*pending_key == key) {
              if (!in_value_string)
                return std::nullopt;  // not a string
              std::string value = decode_entities(value_text, ok);
              if (!ok)
                return std::nullopt;
              return value;
            }
            in_value_string = false;
            pending_key.reset();
          }
        }
        break;
    }
  }
  return std::nullopt;
}

// --- Programs ------------------------------------------------------------------------------

std::optional<fs::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty())
      continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate))
      return candidate;
  }
  return std::nullopt;
}

std::vector<char*> make_argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs a helper program to its end, standard error passed through, standard output
// discarded. Returns its exit code, or -1 when it could not be started.
int run_helper(std::vector<std::string> args, bool quiet) {
  std::vector<char*> argv = make_argv(args);
  pid_t pid = ::fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      if (quiet)
        ::dup2(null_fd, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  if (WIFEXITED(status))
    return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Hands a path or URL to the desktop's default handler: `gio open`, else `xdg-open`.
bool open_with_default_handler(const std::string& target) {
  if (auto gio = find_in_path("gio"))
    return run_helper({gio->string(), "open", target}, false) == 0;
  if (auto xdg = find_in_path("xdg-open"))
    return run_helper({xdg->string(), target}, false) == 0;
  std::fprintf(stderr, "No application is registered to open %s.\n", target.c_str());
  return false;
}

std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

bool looks_like_url(std::string_view target) {
  std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon < 2)
    return false;  // "C:" is no scheme
  if (!std::isalpha(static_cast<unsigned char>(target[0])))
    return false;
  for (char c : target.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

fs::path absolute_path(const std::string& text) {
  std::error_code ec;
  fs::path p = fs::absolute(text, ec);
  return ec ? fs::path(text) : p.lexically_normal();
}

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// --- The three forms -------------------------------------------------------------------------

int launch_bundle(const std::string& bundle_arg, const std::vector<std::string>& app_args) {
  fs::path bundle = absolute_path(bundle_arg);
  if (bundle_arg.empty() || !fs::is_directory(bundle)) {
    fail("Unable to find application named '" + bundle_arg + "'");
  }
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<std::string> executable;
  if (in || in.eof())
    executable = plist_string(plist, "CFBundleExecutable");
  if (!executable || executable->empty() || executable->find('/') != std::string::npos ||
      *executable == "." || *executable == ".." || executable->find('\0') != std::string::npos) {
    fail("The application " + bundle.string() +
         " cannot be opened because its executable is missing.");
  }
  fs::path program = bundle / "Contents" / "MacOS" / *executable;
  if (::access(program.c_str(), X_OK) != 0) {
    fail("The application " + bundle.string() +
         " cannot be opened because its executable is missing.");
  }

  std::vector<std::string> args{program.string()};
  args.insert(args.end(), app_args.begin(), app_args.end());
  std::vector<char*> argv = make_argv(args);

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0)
    fail(std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0)
    fail(std::strerror(errno));
  if (pid == 0) {
    // Detached: its own session, no terminal, nothing of ours but the status pipe (closed on exec).
    ::setsid();
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::chdir("/");
    ::execv(argv[0], argv.data());
    int failure = errno;
    ssize_t ignored = ::write(status_pipe[1], &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    ::waitpid(pid, nullptr, 0);
    fail("The application " + bundle.string() + " cannot be opened: " + std::strerror(exec_errno));
  }
  return 0;
}

int open_target(const std::string& target) {
  if (looks_like_url(target))
    return open_with_default_handler(target) ? 0 : 1;
  fs::path path = absolute_path(target);
  if (!path_exists(path))
    fail("The file " + path.string() + " does not exist.");
  return open_with_default_handler(path.string()) ? 0 : 1;
}

int reveal(const std::string& target) {
  fs::path path = absolute_path(target);
  if (!path_exists(path))
    fail("The file " + path.string() + " does not exist.");
  if (auto gdbus = find_in_path("gdbus")) {
    int code =
        run_helper({gdbus->string(), "call", "--session", "--dest", "org.freedesktop.FileManager1",
                    "--object-path", "/org/freedesktop/FileManager1", "--method",
                    "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path) + "']", ""},
                   true);
    if (code == 0)
      return 0;
  }
  // No file manager answers: open the folder that holds it.
  return open_with_default_handler(path.parent_path().string()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> application;
  bool reveal_flag = false;
  std::vector<std::string> targets;
  std::vector<std::string> app_args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--args") {
      app_args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a == "--") {
      targets.insert(targets.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a == "-a") {
      if (i + 1 >= args.size())
        usage("option requires an argument -- a");
      application = args[++i];
    } else if (a == "-R") {
      reveal_flag = true;
    } else if (a.size() > 1 && a[0] == '-') {
      usage("invalid option -- " + a.substr(1));
    } else {
      targets.push_back(a);
    }
  }

  if (application) {
    if (!targets.empty())
      usage("opening files with an application is not supported");
    return launch_bundle(*application, app_args);
  }
  if (!app_args.empty())
    usage("--args needs an application (-a)");
  if (targets.empty())
    usage("");
  int result = 0;
  for (const auto& t : targets) {
    if ((reveal_flag ? reveal(t) : open_target(t)) != 0)
      result = 1;
  }
  return result;
}
