// The Secret Service keychain against the real keyring daemon of the test session: the item
// operations with their status codes, binary values, the three records read back by a second
// run of the setup hook, a locked collection, a bus without a (responsive) service, and the
// program's start on a desktop whose keyring is missing or locked, with the keyring daemon's
// own unlock prompt answered, cancelled, or impossible to show.
#include "platform/secret_service_keychain.h"

#include "account/settings_store.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/keychain_items.h"
#include "platform/headless_shell.h"
#include "platform/runtime.h"
#include "shell/app_config.h"
#include "shell/command.h"
#include "shell/setup.h"
#include "support/app_context.h"
#include "support/app_fixture.h"
#include "support/run_task.h"
#include "support/temp_home.h"
#include "vault/vault.h"

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
// gcr's stand-in for the desktop's prompter: the keyring daemon asks it over D-Bus exactly as it
// asks the real one, and it answers as a test tells it.
#define GCR_API_SUBJECT_TO_CHANGE 1
#include <gcr/gcr-base.h>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;

// What the user is told when the keyring cannot be used.
constexpr std::string_view kNotAvailableText =
    "系统钥匙串不可用：没有找到正在运行的 Secret Service（例如 GNOME 钥匙串）。"
    "登录和 API 令牌需要它来保存密钥，请启动钥匙串服务后重新打开 Velmora。";
constexpr std::string_view kLockedText =
    "系统钥匙串已锁定，未能解锁。登录和 API 令牌需要它来保存密钥，"
    "请解锁钥匙串后重新打开 Velmora。";

// Every test works under a service name of its own, so that tests running side by side in the
// same keyring never see each other's items.
std::string test_service() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(kKeychainService) + ".test." + info->test_suite_name() + "." + info->name() +
         "." + std::to_string(::getpid());
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

class SecretServiceKeychainTest : public testing::Test {
 protected:
  SecretServiceKeychainTest() : keychain_(options()) {}
  void TearDown() override {
    for (const char* name : {"item", "empty", "binary", "other"})
      (void)keychain_.remove(name);
  }
  static SecretServiceKeychain::Options options() {
    SecretServiceKeychain::Options o;
    o.service = test_service();
    return o;
  }

  SecretServiceKeychain keychain_;
};

TEST_F(SecretServiceKeychainTest, AddDuplicateUpdateReadDeleteWithTheirStatusCodes) {
  std::vector<std::uint8_t> out;
  EXPECT_EQ(keychain_.copy_matching("item", out), kKeychainItemNotFound);
  EXPECT_EQ(keychain_.update("item", bytes_of("x")), kKeychainItemNotFound);
  EXPECT_EQ(keychain_.remove("item"), kKeychainItemNotFound);

  EXPECT_EQ(keychain_.add("item", bytes_of("first")), kKeychainSuccess);
  EXPECT_EQ(keychain_.add("item", bytes_of("second")), kKeychainDuplicateItem);
  ASSERT_EQ(keychain_.copy_matching("item", out), kKeychainSuccess);
  EXPECT_EQ(out, bytes_of("first")) << "a refused add leaves the value alone";

  EXPECT_EQ(keychain_.update("item", bytes_of("third, and longer")), kKeychainSuccess);
  ASSERT_EQ(keychain_.copy_matching("item", out), kKeychainSuccess);
  EXPECT_EQ(out, bytes_of("third, and longer"));
  EXPECT_EQ(keychain_.copy_matching("other", out), kKeychainItemNotFound);

  EXPECT_EQ(keychain_.remove("item"), kKeychainSuccess);
  EXPECT_EQ(keychain_.copy_matching("item", out), kKeychainItemNotFound);
  EXPECT_EQ(keychain_.error_message(kKeychainItemNotFound),
            "The specified item could not be found in the keychain.");
}

TEST_F(SecretServiceKeychainTest, ItemRoutinesAddThenUpdateAndDeleteSilently) {
  ASSERT_TRUE(write_keychain_item(keychain_, "item", std::string_view("one")).has_value());
  ASSERT_TRUE(write_keychain_item(keychain_, "item", std::string_view("two")).has_value());
  EXPECT_EQ(read_keychain_item(keychain_, "item").value(), bytes_of("two"));
  delete_keychain_item(keychain_, "item");
  delete_keychain_item(keychain_, "item");
  EXPECT_EQ(read_keychain_item(keychain_, "item").error(), kKeychainItemNotFound);
}

TEST_F(SecretServiceKeychainTest, EmptyAndBinaryValuesReadBackByteForByte) {
  std::vector<std::uint8_t> binary;
  for (int i = 255; i >= 0; --i)
    binary.push_back(static_cast<std::uint8_t>(i));
  binary.insert(binary.end(), {0xc0, 0xaf, 0x00, 0xed, 0xa0, 0x80});
  ASSERT_EQ(keychain_.add("binary", binary), kKeychainSuccess);
  ASSERT_EQ(keychain_.add("empty", {}), kKeychainSuccess);

  std::vector<std::uint8_t> out{1, 2, 3};
  ASSERT_EQ(keychain_.copy_matching("empty", out), kKeychainSuccess);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(keychain_.copy_matching("binary", out), kKeychainSuccess);
  EXPECT_EQ(out, binary);

  ASSERT_EQ(keychain_.update("binary", {}), kKeychainSuccess);
  ASSERT_EQ(keychain_.copy_matching("binary", out), kKeychainSuccess);
  EXPECT_TRUE(out.empty());
}

// A value the running service cannot take (64 MB: D-Bus carries no array that long, and the
// bus ends the connection of a message that holds one) is refused before it is sent, said as
// the keyring's refusal rather than a missing keyring; nothing is stored, and the keyring
// goes on working.
TEST_F(SecretServiceKeychainTest, AValueTheServiceRefusesIsSaidAsItsRefusal) {
  const std::string huge(64 << 20, 'n');
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "a new item" : "an update");
    if (!first) {
      ASSERT_EQ(keychain_.add("item", bytes_of("kept")), kKeychainSuccess);
    }
    auto written = write_keychain_item(keychain_, "item", std::string_view(huge));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().find("没有找到正在运行的 Secret Service"), std::string::npos)
        << written.error();
    EXPECT_EQ(written.error(),
              "系统钥匙串拒绝保存：这一项有 64.0 MB，超过钥匙串一次能接受的 32 MB。");
    auto stored = read_keychain_item(keychain_, "item");
    if (first)
      EXPECT_EQ(stored.error(), kKeychainItemNotFound);
    else
      EXPECT_EQ(stored.value(), bytes_of("kept"));
  }
  EXPECT_EQ(keychain_.update("item", bytes_of("after")), kKeychainSuccess);
  EXPECT_EQ(read_keychain_item(keychain_, "item").value(), bytes_of("after"));
}

TEST_F(SecretServiceKeychainTest, ItemsOfAnotherServiceAreNotSeen) {
  SecretServiceKeychain::Options o = options();
  o.service += ".elsewhere";
  SecretServiceKeychain other(o);
  ASSERT_EQ(other.add("item", bytes_of("theirs")), kKeychainSuccess);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(keychain_.copy_matching("item", out), kKeychainItemNotFound);
  EXPECT_EQ(keychain_.add("item", bytes_of("ours")), kKeychainSuccess);
  ASSERT_EQ(other.copy_matching("item", out), kKeychainSuccess);
  EXPECT_EQ(out, bytes_of("theirs"));
  EXPECT_EQ(other.remove("item"), kKeychainSuccess);
}

TEST_F(SecretServiceKeychainTest, NamesThatAreNoAttributeTextAreParameterErrors) {
  std::vector<std::uint8_t> out;
  EXPECT_EQ(keychain_.add("bad\xff", bytes_of("x")), kKeychainParamError);
  EXPECT_EQ(keychain_.copy_matching(std::string_view("a\0b", 3), out), kKeychainParamError);
}

// --- the three records across two runs of the program -------------------------------------

TEST(SecretServiceRecords, WhatOneRunStoresTheNextRunReadsBack) {
  test::TempHome home;
  SecretServiceKeychain::Options options;
  options.service = test_service();
  auto context = test::embedded_app_context();

  {
    test::HeadlessAppOn<SecretServiceKeychain> fixture{test::WithoutState{}, options};
    ASSERT_TRUE(setup_app(fixture.app, context, home.config_dir()).has_value());
    auto state = fixture.app.state();
    {
      auto account = velmora::test::lock_now(fixture.runtime, state->account_state);
      EXPECT_FALSE(account->loggedIn) << "nothing is stored under this service yet";
    }

    ASSERT_TRUE(write_keychain_item(
                    fixture.app.keychain(), kSessionItem,
                    std::string_view(R"({"loggedIn":true,"baseUrl":"http://127.0.0.1:9",)"
                                     R"("username":"张三","displayName":"Zhang","userId":"42",)"
                                     R"("cookieHeader":"session=abc","accessToken":"at",)"
                                     R"("accessExpiresAt":1700000000,"authSessionId":"sid",)"
                                     R"("quota":6250000,"usedQuota":12.5,"balanceText":"$--",)"
                                     R"("usedText":"$--","refreshedAt":"2026/01/02 03:04:05"})"))
                    .has_value());
    VaultState vault = make_default_vault(home.path().string());
    vault.profiles.push_back({"profile-b67bd746e35ee19010f1b4f9", "GPT-PLUS-1", "Velmora",
                              "GPT-PLUS-1", "https://relay.example/v1", "gpt-5.6-sol", "high",
                              "sk-secret"});
    vault.currentProfileId = vault.lastApiProfileId = "profile-b67bd746e35ee19010f1b4f9";
    vault.migrationCompleted = true;
    ASSERT_TRUE(save_vault(fixture.app.keychain(), vault).has_value());
    Settings settings;
    settings.baseUrl = "https://relay.example";
    settings.username = "张三";
    settings.debugPort = 9333;
    ASSERT_TRUE(save_settings(settings, state->settings_path).has_value());
    fixture.runtime.stop();
  }

  test::HeadlessAppOn<SecretServiceKeychain> fixture{test::WithoutState{}, options};
  ASSERT_TRUE(setup_app(fixture.app, context, home.config_dir()).has_value());
  auto state = fixture.app.state();
  {
    auto s = velmora::test::lock_now(fixture.runtime, state->app_settings);
    EXPECT_EQ(s->baseUrl, "https://relay.example");
    EXPECT_EQ(s->username, "张三");
    EXPECT_EQ(s->debugPort, 9333);
  }
  {
    auto a = velmora::test::lock_now(fixture.runtime, state->account_state);
    EXPECT_TRUE(a->loggedIn);
    EXPECT_EQ(a->username, "张三");
    EXPECT_EQ(a->userId, "42");
    EXPECT_EQ(a->cookieHeader, "session=abc");
    EXPECT_EQ(a->accessExpiresAt, 1700000000);
    EXPECT_EQ(a->quota, 6250000.0);
    EXPECT_EQ(a->usedQuota, 12.5);
    EXPECT_EQ(a->refreshedAt, "2026/01/02 03:04:05");
  }
  {
    auto v = velmora::test::lock_now(fixture.runtime, state->vault_state);
    ASSERT_EQ(v->profiles.size(), 1u);
    EXPECT_EQ(v->profiles[0].apiKey, "sk-secret");
    EXPECT_EQ(v->currentProfileId, "profile-b67bd746e35ee19010f1b4f9");
    EXPECT_TRUE(v->migrationCompleted);
  }
  EXPECT_EQ(state->codex_home, (home.path() / ".codex").string());
  // Nothing secret went to a file: the configuration folder holds only settings.json.
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(home.path())) {
    if (e.is_regular_file())
      files.push_back(fs::relative(e.path(), home.path()).string());
  }
  EXPECT_EQ(files, std::vector<std::string>{".config/top.halvorin.velmora/settings.json"});

  delete_keychain_item(fixture.keychain, kSessionItem);
  delete_keychain_item(fixture.keychain, kVaultItem);
  fixture.runtime.stop();
}

// --- a locked collection ------------------------------------------------------------------

// A collection of its own, made and unlocked through gnome-keyring's interface for a known
// master password (no prompt), locked through libsecret.
class PrivateCollection {
 public:
  explicit PrivateCollection(std::string password) : password_(std::move(password)) {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      fail(error);
      return;
    }
    GVariant* reply =
        call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
             g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
    if (!reply)
      return;
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(reply, "(v&o)", &output, &session);
    session_ = session;
    g_variant_unref(output);
    g_variant_unref(reply);

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(test_service().c_str()));
    reply = call("/org/freedesktop/secrets", kInternal, "CreateWithMasterPassword",
                 g_variant_new("(a{sv}@(oayays))", &properties, master()), G_VARIANT_TYPE("(o)"));
    if (!reply)
      return;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    path_ = path;
    g_variant_unref(reply);
  }

  ~PrivateCollection() {
    if (!path_.empty()) {
      if (GVariant* r = call(path_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr,
                             nullptr)) {
        g_variant_unref(r);
      }
    }
    if (bus_)
      g_object_unref(bus_);
  }

  const std::string& path() const { return path_; }
  const std::string& failure() const { return failure_; }

  bool lock() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service)
      return fail(error), false;
    SecretCollection* collection = secret_collection_new_for_dbus_path_sync(
        service, path_.c_str(), SECRET_COLLECTION_NONE, nullptr, &error);
    if (!collection)
      return g_object_unref(service), fail(error), false;
    GList* objects = g_list_append(nullptr, collection);
    gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    if (error)
      return fail(error), false;
    return locked == 1;
  }

  bool unlock() {
    GVariant* r = call("/org/freedesktop/secrets", kInternal, "UnlockWithMasterPassword",
                       g_variant_new("(o@(oayays))", path_.c_str(), master()), nullptr);
    if (!r)
      return false;
    g_variant_unref(r);
    return true;
  }

 private:
  static constexpr const char* kInternal =
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

  GVariant* master() const {
    GVariant* empty = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
    GVariant* secret =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password_.data(), password_.size(), 1);
    return g_variant_new("(o@ay@ays)", session_.c_str(), empty, secret, "text/plain");
  }

  GVariant* call(const char* path,
                 const char* interface,
                 const char* method,
                 GVariant* args,
                 const GVariantType* reply_type) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface, method, args,
                                    reply_type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply)
      fail(error);
    return reply;
  }

  void fail(GError* error) {
    if (failure_.empty())
      failure_ = error ? error->message : "failed";
    if (error)
      g_error_free(error);
  }

  std::string password_;
  GDBusConnection* bus_ = nullptr;
  std::string session_;
  std::string path_;
  std::string failure_;
};

TEST(SecretServiceLocked, ALockedCollectionGivesItsErrorTextUntilUnlocked) {
  PrivateCollection collection("velmora-lock-test");
  ASSERT_FALSE(collection.path().empty()) << collection.failure();
  SecretServiceKeychain::Options options;
  options.service = test_service();
  options.collection = collection.path();
  // The shared test daemon has no one to answer a prompt; prompts are tested further down.
  options.unlock_prompt = false;
  SecretServiceKeychain keychain(options);
  ASSERT_TRUE(write_keychain_item(keychain, kVaultItem, std::string_view("{}")).has_value());

  ASSERT_TRUE(collection.lock()) << collection.failure();
  std::vector<std::uint8_t> out;
  EXPECT_EQ(keychain.copy_matching(kVaultItem, out), kKeychainInteractionNotAllowed);
  EXPECT_EQ(keychain.add("new-item", bytes_of("x")), kKeychainInteractionNotAllowed);
  EXPECT_EQ(keychain.update(kVaultItem, bytes_of("x")), kKeychainInteractionNotAllowed);
  EXPECT_EQ(keychain.remove(kVaultItem), kKeychainInteractionNotAllowed);
  auto write = save_vault(keychain, make_default_vault("/h"));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), kLockedText);

  ASSERT_TRUE(collection.unlock()) << collection.failure();
  auto stored = read_keychain_item(keychain, kVaultItem);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(*stored, bytes_of("{}")) << "the refused save changed nothing";
}

// --- no service, or one that never answers --------------------------------------------------

// A message bus of its own, without any activatable service.
class PrivateBus {
 public:
  PrivateBus() {
    char pattern[] = "/tmp/velmora-bus.XXXXXX";
    if (!::mkdtemp(pattern))
      return;
    dir_ = pattern;
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (dir_ / "socket").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (::pipe(out) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), config.data(), const_cast<char*>("--nofork"),
                    const_cast<char*>("--print-address"), nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The daemon prints its address once it listens.
    char buffer[512];
    ssize_t n = 0;
    while (pid_ && (n = ::read(out[0], buffer, sizeof buffer)) > 0) {
      address_.append(buffer, static_cast<std::size_t>(n));
      if (address_.find('\n') != std::string::npos)
        break;
    }
    ::close(out[0]);
    if (auto nl = address_.find('\n'); nl != std::string::npos)
      address_.resize(nl);
  }
  ~PrivateBus() {
    if (pid_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty())
      fs::remove_all(dir_);
  }
  const std::string& address() const { return address_; }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
  std::string address_;
};

// Counts the method calls it drops in the std::atomic<int> it is given.
GDBusMessage* drop_method_calls(GDBusConnection*,
                                GDBusMessage* message,
                                gboolean incoming,
                                gpointer calls) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    ++*static_cast<std::atomic<int>*>(calls);
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

// Polls `ready` until it holds or a minute has passed.
template <class F>
bool wait_until(F ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

enum class BusKind { kNone, kWithoutKeyring, kSilentKeyring };

// Runs in a fresh process, since the session bus a process talks to is fixed on first use.
// Gives 0 when a read and a write both fail, the write with `text`.
int check_failures(BusKind kind, const std::string& text) {
  std::optional<PrivateBus> bus;
  std::string address = "unix:path=/nonexistent/velmora-bus";
  if (kind != BusKind::kNone) {
    bus.emplace();
    address = bus->address();
    if (address.empty())
      return 2;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::unsetenv("DISPLAY");
  GDBusConnection* owner = nullptr;
  static std::atomic<int> calls{0};
  if (kind == BusKind::kSilentKeyring) {
    GError* error = nullptr;
    owner = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!owner)
      return 3;
    GVariant* r = g_dbus_connection_call_sync(
        owner, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!r)
      return 4;
    g_variant_unref(r);
    g_dbus_connection_add_filter(owner, drop_method_calls, &calls, nullptr);
  }
  SecretServiceKeychain::Options options;
  // Only the silent service is meant to run out of time; the others fail at once.
  options.timeout = kind == BusKind::kSilentKeyring ? std::chrono::milliseconds(500)
                                                    : std::chrono::milliseconds(60000);
  SecretServiceKeychain keychain(options);
  auto read = read_keychain_item(keychain, kSessionItem);
  // The service that never answered the read is not asked again.
  int asked = 0;
  if (kind == BusKind::kSilentKeyring && wait_until([] { return calls.load() > 0; }))
    asked = calls.load();
  auto write = write_keychain_item(keychain, kSessionItem, std::string_view("{}"));
  std::fprintf(stderr, "read status %d, write: %s\n", read ? 0 : read.error(),
               write ? "ok" : write.error().c_str());
  bool ok = !read && read.error() != kKeychainItemNotFound && !write && write.error() == text;
  if (kind == BusKind::kSilentKeyring) {
    std::fprintf(stderr, "calls to the silent service: %d by the read, %d by the write\n", asked,
                 calls.load() - asked);
    ok = ok && asked > 0 && calls.load() == asked;
  }
  if (owner)
    g_dbus_connection_close_sync(owner, nullptr, nullptr);
  return ok ? 0 : 1;
}

// The user reads the cause in Chinese; the service's own message goes to standard error.
TEST(SecretServiceUnavailableDeathTest, NoBusNamesTheMissingKeyring) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(check_failures(BusKind::kNone, std::string(kNotAvailableText))),
              testing::ExitedWithCode(0),
              "velmora: keyring: Could not connect: No such file or directory");
}

TEST(SecretServiceUnavailableDeathTest, BusWithoutKeyringNamesTheMissingKeyring) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      std::_Exit(check_failures(BusKind::kWithoutKeyring, std::string(kNotAvailableText))),
      testing::ExitedWithCode(0),
      "velmora: keyring: The name org.freedesktop.secrets was not provided by any .service files");
}

TEST(SecretServiceUnavailableDeathTest, AServiceThatNeverAnswersIsGivenUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(check_failures(BusKind::kSilentKeyring, std::string(kNotAvailableText))),
              testing::ExitedWithCode(0),
              "velmora: keyring: The keyring service did not answer in time.(.|\n)*"
              "not asked again(.|\n)*0 by the write");
}

// --- the program's start on a desktop whose keyring is missing or locked ------------------

bool bus_name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  return has;
}

constexpr const char* kLoginPassword = "velmora-login";

// gnome-keyring-daemon on the session bus of this process, with a login keyring (the
// "default" collection) made from kLoginPassword, keeping its files in a scratch folder.
// It asks for passwords through the prompter named by GNOME_KEYRING_TEST_PROMPTER when that
// is set, else through the desktop's prompter, which the private bus does not have.
class PrivateKeyringDaemon {
 public:
  PrivateKeyringDaemon() {
    char pattern[] = "/tmp/velmora-keyring.XXXXXX";
    if (!::mkdtemp(pattern))
      return;
    dir_ = pattern;
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    int in[2];
    if (::pipe(in) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                    const_cast<char*>("--components=secrets"), const_cast<char*>("--unlock"),
                    nullptr};
    if (posix_spawnp(&pid_, "gnome-keyring-daemon", &actions, nullptr, argv, environ) != 0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    // --unlock reads the login keyring's password from standard input up to its end.
    (void)!::write(in[1], kLoginPassword, std::strlen(kLoginPassword));
    ::close(in[1]);
  }
  ~PrivateKeyringDaemon() {
    if (pid_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  // Waits until the daemon serves the Secret Service with its login collection.
  bool wait_ready() {
    if (!pid_)
      return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
      return false;
    bool ready = wait_until([&] { return bus_name_has_owner(bus, "org.freedesktop.secrets"); }) &&
                 wait_until([&] { return !login_path().empty(); });
    g_object_unref(bus);
    return ready;
  }

  static std::string login_path() {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (!service)
      return {};
    gchar* path = secret_service_read_alias_dbus_path_sync(service, "default", nullptr, nullptr);
    g_object_unref(service);
    std::string out = path ? path : "";
    g_free(path);
    return out;
  }

  static bool lock_login() {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (!service)
      return false;
    std::string path = login_path();
    const gchar* paths[] = {path.c_str(), nullptr};
    gchar** done = nullptr;
    gint locked = secret_service_lock_dbus_paths_sync(service, paths, nullptr, &done, nullptr);
    g_strfreev(done);
    g_object_unref(service);
    return locked == 1;
  }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
};

enum class Desktop {
  kNoBus,             // no session bus at all
  kNoKeyring,         // a session bus without any Secret Service
  kLockedAnswered,    // the login keyring is locked; the user types its password
  kLockedCancelled,   // the login keyring is locked; the user cancels the prompt
  kLockedNoPrompter,  // the login keyring is locked and nothing can show a prompt
};

struct StartCase {
  const char* label;
  Desktop desktop;
  // The toast of the start, or empty when there is none.
  std::string_view toast;
};

void PrintTo(const StartCase& c, std::ostream* out) {
  *out << c.label;
}

// A stored session (signed out, so that no balance refresh goes out) and a vault with one
// route; each shows in the page's first messages when it was read.
constexpr std::string_view kStoredSession =
    R"({"loggedIn":false,"username":"钥匙串用户","quota":6250000,"usedQuota":0})";
constexpr std::string_view kStoredVault =
    R"({"schemaVersion":2,"profiles":[{"id":"profile-b67bd746e35ee19010f1b4f9",)"
    R"("name":"GPT-PLUS-1","source":"Velmora","sourceId":"GPT-PLUS-1",)"
    R"("endpointUrl":"https://relay.example/v1","model":"gpt-5.6-sol",)"
    R"("reasoningEffort":"high","apiKey":"sk-secret"}],)"
    R"("currentProfileId":"profile-b67bd746e35ee19010f1b4f9",)"
    R"("lastApiProfileId":"profile-b67bd746e35ee19010f1b4f9","migrationCompleted":true})";

// Collects what went wrong in a child process, which has no test framework of its own.
struct Findings {
  std::vector<std::string> faults;
  void check(bool ok, std::string what) {
    if (!ok)
      faults.push_back(std::move(what));
  }
  int report(const char* label) const {
    for (const auto& f : faults)
      std::fprintf(stderr, "FAULT: %s\n", f.c_str());
    if (faults.empty())
      std::fprintf(stderr, "start case passed: %s\n", label);
    return faults.empty() ? 0 : 1;
  }
};

// Runs in a fresh process: builds the desktop of the case, starts the program on it (the setup
// hook, then the page's "ui-ready" through the command) and checks what the page receives.
int run_start_case(const StartCase& c) {
  Findings found;
  std::optional<PrivateBus> bus;
  std::string address = "unix:path=/nonexistent/velmora-bus";
  if (c.desktop != Desktop::kNoBus) {
    bus.emplace();
    address = bus->address();
    if (address.empty())
      return 2;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("GNOME_KEYRING_TEST_PROMPTER");
  const bool prompted =
      c.desktop == Desktop::kLockedAnswered || c.desktop == Desktop::kLockedCancelled;
  if (prompted)
    ::setenv("GNOME_KEYRING_TEST_PROMPTER", gcr_mock_prompter_start(), 1);

  std::optional<PrivateKeyringDaemon> daemon;
  SecretServiceKeychain::Options options;
  options.service = test_service();
  if (c.desktop >= Desktop::kLockedAnswered) {
    daemon.emplace();
    if (!daemon->wait_ready())
      return 3;
    SecretServiceKeychain writer(options);
    if (!write_keychain_item(writer, kSessionItem, kStoredSession) ||
        !write_keychain_item(writer, kVaultItem, kStoredVault))
      return 4;
    if (!PrivateKeyringDaemon::lock_login())
      return 5;
  }
  if (c.desktop == Desktop::kLockedAnswered)
    gcr_mock_prompter_expect_password_ok(kLoginPassword, nullptr);
  if (c.desktop == Desktop::kLockedCancelled) {
    gcr_mock_prompter_expect_password_cancel();
    // Left for the next start: it must not be used by this one.
    gcr_mock_prompter_expect_password_ok(kLoginPassword, nullptr);
  }

  test::TempHome home;
  {
    test::HeadlessAppOn<SecretServiceKeychain> fixture{test::WithoutState{}, options};
    auto set_up = setup_app(fixture.app, test::embedded_app_context(), home.config_dir());
    found.check(set_up.has_value(), "the setup hook failed");
    if (!set_up)
      return found.report(c.label);
    auto result = test::run_task(
        fixture.runtime, handle_action(fixture.app, *fixture.app.state(), {{"action", "ui-ready"}}),
        std::chrono::minutes(3));
    found.check(result.has_value(), "ui-ready failed: " + (result ? "" : result.error()));

    std::vector<nlohmann::json> messages;
    for (const auto& text : fixture.shell.host_messages())
      messages.push_back(nlohmann::json::parse(text));
    // When the page asked before the keyring had answered, it first heard what needs no secret
    // and that the keyring is being waited for; then, once it answered, whether it can be used.
    if (messages.size() > 4 && messages[3].value("type", "") == "keychain" &&
        messages[3].value("waiting", false)) {
      messages.erase(messages.begin(), messages.begin() + 4);
      if (c.toast.empty()) {
        found.check(messages[0] == nlohmann::json{{"type", "keychain"}, {"available", true}},
                    "keychain " + messages[0].dump());
        messages.erase(messages.begin());
      }
    }
    std::vector<std::string> types;
    for (const auto& m : messages)
      types.push_back(m.value("type", ""));
    std::vector<std::string> expected = {"assets", "settings", "balance",
                                         "status", "routes",   "log"};
    if (!c.toast.empty())
      expected.insert(expected.begin(), {"toast", "log", "keychain"});
    found.check(types == expected, "the page's messages are " + nlohmann::json(types).dump());
    if (types != expected)
      return found.report(c.label);
    std::size_t at = 0;
    if (!c.toast.empty()) {
      found.check(messages[0]["message"] == c.toast && messages[0]["error"] == true,
                  "toast " + messages[0].dump());
      found.check(messages[1]["message"] == "操作失败：" + std::string(c.toast) &&
                      messages[1]["level"] == "error",
                  "log " + messages[1].dump());
      found.check(messages[2]["available"] == false && messages[2]["message"] == c.toast,
                  "keychain " + messages[2].dump());
      at = 3;
    }
    const auto& settings = messages[at + 1];
    found.check(settings["appVersion"] == "1.0.30" && settings["debugPort"] == kDefaultDebugPort &&
                    settings["password"] == "",
                "settings " + settings.dump());
    const bool read_back = c.desktop == Desktop::kLockedAnswered;
    const auto& balance = messages[at + 2];
    found.check(balance["username"] == (read_back ? "钥匙串用户" : "") &&
                    balance["balanceText"] == (read_back ? "$12.5" : "$0"),
                "balance " + balance.dump());
    const auto& routes = messages[at + 4];
    found.check(routes["currentId"] == (read_back ? "profile-b67bd746e35ee19010f1b4f9" : ""),
                "routes " + routes.dump());
    found.check(messages[at + 5]["message"] == "Velmora Linux Shell 启动器就绪。",
                "ready line " + messages[at + 5].dump());
    fixture.runtime.stop();
  }

  if (c.desktop == Desktop::kLockedCancelled) {
    // One prompt only: the password answer is still waiting for the next start, which
    // unlocks and finds both records as they were stored.
    found.check(gcr_mock_prompter_is_expecting(), "a second prompt was shown");
    SecretServiceKeychain next_start(options);
    auto vault = read_keychain_item(next_start, kVaultItem);
    found.check(vault && std::string(vault->begin(), vault->end()) == kStoredVault,
                "the stored vault was not kept");
    found.check(!gcr_mock_prompter_is_expecting(), "the next start did not prompt");
  }
  if (c.desktop == Desktop::kLockedAnswered)
    found.check(!gcr_mock_prompter_is_expecting(), "no unlock prompt was shown");
  if (daemon) {
    SecretServiceKeychain cleaner(options);
    delete_keychain_item(cleaner, kSessionItem);
    delete_keychain_item(cleaner, kVaultItem);
  }
  if (prompted)
    gcr_mock_prompter_stop();
  return found.report(c.label);
}

class StartWithoutUsableKeyring : public testing::TestWithParam<StartCase> {};

TEST_P(StartWithoutUsableKeyring, ThePageGetsItsStateAndTheCauseOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const StartCase& c = GetParam();
  EXPECT_EXIT(std::_Exit(run_start_case(c)), testing::ExitedWithCode(0),
              std::string("start case passed: ") + c.label);
}

INSTANTIATE_TEST_SUITE_P(
    Desktops,
    StartWithoutUsableKeyring,
    testing::Values(StartCase{"no session bus", Desktop::kNoBus, kNotAvailableText},
                    StartCase{"no Secret Service on the bus", Desktop::kNoKeyring,
                              kNotAvailableText},
                    StartCase{"locked, unlocked at the prompt", Desktop::kLockedAnswered, ""},
                    StartCase{"locked, prompt cancelled", Desktop::kLockedCancelled, kLockedText},
                    StartCase{"locked, no prompter", Desktop::kLockedNoPrompter, kLockedText}),
    [](const testing::TestParamInfo<StartCase>& info) {
      std::string name;
      for (const char* p = info.param.label; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

}  // namespace
}  // namespace velmora
