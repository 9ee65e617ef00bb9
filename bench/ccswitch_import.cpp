// The CC Switch import of a 10,000-row database against the least any import must do: run
// the same query with the SQLite C API and parse every row's settings JSON. Both read the same
// file in a fresh temporary folder; the import starts each round from an empty vault.
//
// The import stores the vault in the keychain at its end; the keychain's calls are timed from
// inside, so that two figures come out. The headline is the import without the keychain's
// time, with the in-memory keychain, alternating with the references. The whole import is then
// timed in rounds of its own with the desktop's Secret Service, when the benchmark runs in a
// D-Bus session (under a service name of its own, removed at the end, so no item of the
// program is touched), else with the in-memory one: the keyring daemon goes on working after
// each store, and that must not fall on the headline's rounds.
#include "vault/ccswitch_import.h"
#include "platform/keychain.h"
#include "platform/secret_service_keychain.h"
#include "vault/vault.h"

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kRows = 10000;
constexpr int kRounds = 7;

void make_database(const fs::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT "
               "NULL, settings_config TEXT NOT NULL, sort_index INTEGER, meta TEXT NOT NULL "
               "DEFAULT '{}', PRIMARY KEY (id, app_type)); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO providers (id, app_type, name, settings_config, sort_index) "
                     "VALUES (?, 'codex', ?, ?, ?)",
                     -1, &insert, nullptr);
  for (int i = 0; i < kRows; ++i) {
    std::string n = std::to_string(i);
    json settings = json::object();
    settings["auth"] = {{"OPENAI_API_KEY", "sk-key-" + n}};
    settings["config"] =
        "model_provider = \"custom\"\nmodel = \"gpt-5-codex\"\n\n[model_providers.custom]\n"
        "name = \"x\"\nbase_url = \"https://relay" +
        n + ".example.com/v1\"\nwire_api = \"responses\"\n";
    std::string id = "p" + n, name = "Relay " + n, text = settings.dump();
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 4, i);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

double reference_read(const fs::path& path) {
  auto start = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id,name,settings_config,COALESCE(meta,'{}') FROM providers WHERE "
                     "app_type='codex' ORDER BY sort_index,name",
                     -1, &query, nullptr);
  std::size_t rows = 0;
  while (sqlite3_step(query) == SQLITE_ROW) {
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(query, 2));
    json doc = json::parse(text, nullptr, false);
    rows += doc.is_object() ? 1 : 0;
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  if (rows != kRows)
    std::fprintf(stderr, "reference read %zu rows\n", rows);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The bare query: the rows stepped through and their columns read, nothing parsed.
double bare_query(const fs::path& path) {
  auto start = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id,name,settings_config,COALESCE(meta,'{}') FROM providers WHERE "
                     "app_type='codex' ORDER BY sort_index,name",
                     -1, &query, nullptr);
  std::size_t bytes = 0;
  while (sqlite3_step(query) == SQLITE_ROW) {
    for (int column = 0; column < 4; ++column) {
      sqlite3_column_text(query, column);
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(query, column));
    }
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  if (bytes == 0)
    std::fprintf(stderr, "bare query read nothing\n");
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// A keychain that passes every call on to another one and adds up the time spent in them.
class TimedKeychain final : public velmora::Keychain {
 public:
  explicit TimedKeychain(velmora::Keychain& inner) : inner_(inner) {}

  std::int32_t add(std::string_view name, std::span<const std::uint8_t> value) override {
    return timed([&] { return inner_.add(name, value); });
  }
  std::int32_t update(std::string_view name, std::span<const std::uint8_t> value) override {
    return timed([&] { return inner_.update(name, value); });
  }
  std::int32_t copy_matching(std::string_view name, std::vector<std::uint8_t>& out) override {
    return timed([&] { return inner_.copy_matching(name, out); });
  }
  std::int32_t remove(std::string_view name) override {
    return timed([&] { return inner_.remove(name); });
  }
  std::optional<std::string> error_message(std::int32_t status) override {
    return inner_.error_message(status);
  }

  double milliseconds() const { return ms_; }

 private:
  template <class Call>
  std::int32_t timed(Call&& call) {
    auto start = std::chrono::steady_clock::now();
    std::int32_t status = call();
    ms_ +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return status;
  }

  velmora::Keychain& inner_;
  double ms_ = 0;
};

struct ImportTimes {
  double whole = 0;     // the import, the keychain's store included
  double keychain = 0;  // of which in the keychain's calls
};

ImportTimes import_once(const fs::path& home, velmora::Keychain& store) {
  TimedKeychain keychain(store);
  velmora::VaultState vault = velmora::make_default_vault(home.string());
  auto start = std::chrono::steady_clock::now();
  auto counts = velmora::import_ccswitch_profiles(keychain, vault);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!counts || counts->imported != kRows) {
    std::fprintf(stderr, "import did not take every row: %s\n",
                 counts ? "" : counts.error().c_str());
  }
  return {ms, keychain.milliseconds()};
}

void print(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%s: median %.1f ms (min %.1f, max %.1f)\n", what, times[times.size() / 2],
              times.front(), times.back());
}

}  // namespace

int main() {
  char pattern[] = "/tmp/velmora-bench.XXXXXX";
  fs::path home = ::mkdtemp(pattern);
  velmora::VaultState layout = velmora::make_default_vault(home.string());
  fs::path db = layout.cc_switch_db_path;
  fs::create_directories(db.parent_path());
  make_database(db);

  velmora::MemoryKeychain memory;
  std::vector<double> without_keychain, reference, bare;
  for (int round = 0; round < kRounds; ++round) {
    bare.push_back(bare_query(db));
    reference.push_back(reference_read(db));
    ImportTimes times = import_once(home, memory);
    without_keychain.push_back(times.whole - times.keychain);
  }

  // The Secret Service only inside a D-Bus session; a benchmark never waits on a prompt.
  std::unique_ptr<velmora::Keychain> store;
  const char* keychain_name = "in-memory keychain";
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus) {
    velmora::SecretServiceKeychain::Options options;
    options.service = "top.halvorin.velmora.bench";
    options.unlock_prompt = false;
    auto secret_service = std::make_unique<velmora::SecretServiceKeychain>(options);
    const std::uint8_t probe[] = {'{', '}'};
    secret_service->remove("token-vault-v2");
    if (secret_service->add("token-vault-v2", probe) == velmora::kKeychainSuccess) {
      store = std::move(secret_service);
      keychain_name = "Secret Service keychain";
    }
  }
  if (!store)
    store = std::make_unique<velmora::MemoryKeychain>();
  std::vector<double> whole, keychain, whole_without_keychain;
  for (int round = 0; round < kRounds; ++round) {
    ImportTimes times = import_once(home, *store);
    whole.push_back(times.whole);
    keychain.push_back(times.keychain);
    whole_without_keychain.push_back(times.whole - times.keychain);
  }

  print("import of 10000 rows without the keychain's store (in-memory keychain)", without_keychain);
  print("reference: query and JSON parse of 10000 rows", reference);
  print("reference: bare query of 10000 rows", bare);
  std::printf("whole import, in rounds of its own: %s\n", keychain_name);
  print("  import of 10000 rows, whole", whole);
  print("  of which the keychain's store", keychain);
  print("  the rest", whole_without_keychain);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("ratio.whole=%.2f\n", median(whole) / median(reference));
  std::printf("ratio.against_bare_query=%.2f\n", median(without_keychain) / median(bare));
  std::printf("ratio=%.2f\n", median(without_keychain) / median(reference));
  store->remove("token-vault-v2");
  fs::remove_all(home);
  return 0;
}
