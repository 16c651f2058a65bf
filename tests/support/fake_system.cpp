/*
 * Builds a throwaway directory tree that a run of the program takes for its machine, and reads
 * back what the processes in it logged. The constructor makes bin and answers and puts the fake
 * which into bin; the answer methods then write one small file per tool and aspect, such as
 * answers/NAME.out. environment() points a run at these places through PATH, FAKE_LOG and
 * FAKE_WHICH_ANSWERS, so tools and answers have to be in place before run(). Afterwards log() and
 * tool_starts() parse the log afresh on each call, and the destructor deletes the tree.
 */
#include "fake_system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brindlot::testing {

namespace fs = std::filesystem;

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the sign, so a cut-off one is copied as it stands:
    // "%2C" gives a comma, while "%2" stays "%2".
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) {
    throw std::runtime_error("cannot write " + path);
  }
}

// A file that cannot be opened reads as an empty string, so a log that no process has written yet
// parses to no records.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<Record> parse_records(std::string_view log) {
  std::vector<Record> records;
  std::istringstream lines{std::string(log)};
  std::string line;
  while (std::getline(lines, line)) {
    Record record;
    std::istringstream words(line);
    words >> record.event;
    std::string word;
    while (words >> word) {
      const auto equals = word.find('=');
      const std::string key = word.substr(0, equals);
      const std::string value = word.substr(equals + 1);
      record.fields[key] = value;
      if (key == "argv") {
        for (std::size_t begin = 0;;) {
          // Commas split the still encoded value and each piece is decoded afterwards, so an
          // encoded comma stays inside its argument: a%2Cb,c gives "a,b" and "c". At the last
          // piece comma is npos, and substr cuts the huge count to what is left. An empty value
          // still gives one empty argument.
          const auto comma = value.find(',', begin);
          record.argv.push_back(percent_decode(value.substr(begin, comma - begin)));
          if (comma == std::string::npos) {
            break;
          }
          begin = comma + 1;
        }
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

FakeSystem::FakeSystem() {
  std::string pattern = (fs::temp_directory_path() / "brindlot-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp");
  }
  root_ = pattern;
  bin_ = root_ + "/bin";
  answers_ = root_ + "/answers";
  fs::create_directory(bin_);
  fs::create_directory(answers_);
  fs::copy_file(FAKE_WHICH_BINARY, bin_ + "/which");
}

FakeSystem::~FakeSystem() {
  std::error_code ignored;
  // Tests make folders without search permission; give it back first.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the second test a link to a folder outside the tree
    // would have its target's permissions changed. The bits are added before increment steps into
    // the folder, which needs them.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(root_, ignored);
}

void FakeSystem::answer(std::string_view name, std::string_view bytes) {
  write_file(answers_ + "/" + std::string(name) + ".out", bytes);
}

void FakeSystem::answer_stderr(std::string_view name, std::string_view bytes) {
  write_file(answers_ + "/" + std::string(name) + ".err", bytes);
}

void FakeSystem::answer_status(std::string_view name, int status) {
  write_file(answers_ + "/" + std::string(name) + ".status", std::to_string(status));
}

void FakeSystem::delay_answer(std::string_view name, int milliseconds) {
  write_file(answers_ + "/" + std::string(name) + ".delay", std::to_string(milliseconds));
}

void FakeSystem::install_at(const std::string& path) {
  fs::copy_file(FAKE_TOOL_BINARY, path, fs::copy_options::overwrite_existing);
}

std::string FakeSystem::install(std::string_view name) {
  const std::string path = bin_ + "/" + std::string(name);
  install_at(path);
  answer(name, path + "\n");
  return path;
}

std::vector<std::string> FakeSystem::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> environment = base_environment();
  environment.push_back("PATH=" + bin_);
  environment.push_back("FAKE_LOG=" + root_ + "/log");
  environment.push_back("FAKE_WHICH_ANSWERS=" + answers_);
  environment.push_back("FAKE_ECHO=1");
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

RunResult FakeSystem::run(RunOptions options) const {
  options.environment = environment(options.environment);
  return run_brindlot(options);
}

std::vector<Record> FakeSystem::log() const { return parse_records(read_file(root_ + "/log")); }

std::vector<Record> FakeSystem::tool_starts() const {
  std::vector<Record> starts;
  for (Record& record : log()) {
    if (record.event == "start" && record.name() != "which") {
      starts.push_back(std::move(record));
    }
  }
  return starts;
}

} // namespace brindlot::testing
