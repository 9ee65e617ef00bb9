// The Secret Service keychain against the real keyring daemon of the test session: the item
// operations with their status codes, binary values, the three records read back by a second
// run of the setup hook, a locked collection, and a bus without a (responsive) service.
#include "platform/secret_service_keychain.h"

#include "core/keychain_items.h"
#include "account/settings_store.h"
#include "core/app.h"
#include "shell/app_config.h"
#include "core/app_state.h"
#include "core/embedded_assets.h"
#include "shell/setup.h"
#include "platform/headless_shell.h"
#include "platform/runtime.h"
#include "support/run_task.h"
#include "support/temp_home.h"
#include "vault/vault.h"

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;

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

AppContext test_context() {
  return generate_app_context({assets::kEmbeddedAssets, assets::kEmbeddedAssetCount},
                              {assets::kScriptHashes, 7});
}

TEST(SecretServiceRecords, WhatOneRunStoresTheNextRunReadsBack) {
  test::TempHome home;
  SecretServiceKeychain::Options options;
  options.service = test_service();
  auto context = test_context();

  {
    Runtime runtime(2, 2);
    HeadlessShell shell;
    SecretServiceKeychain keychain(options);
    App app(shell, runtime, keychain);
    velmora::test::RuntimeStopper stop_runtime(runtime);
    ASSERT_TRUE(setup_app(app, context, home.config_dir()).has_value());
    auto state = app.state();
    {
      auto account = velmora::test::lock_now(runtime, state->account_state);
      EXPECT_FALSE(account->loggedIn) << "nothing is stored under this service yet";
    }

    ASSERT_TRUE(write_keychain_item(
                    app.keychain(), kSessionItem,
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
    ASSERT_TRUE(save_vault(app.keychain(), vault).has_value());
    Settings settings;
    settings.baseUrl = "https://relay.example";
    settings.username = "张三";
    settings.debugPort = 9333;
    ASSERT_TRUE(save_settings(settings, state->settings_path).has_value());
    runtime.stop();
  }

  Runtime runtime(2, 2);
  HeadlessShell shell;
  SecretServiceKeychain keychain(options);
  App app(shell, runtime, keychain);
  velmora::test::RuntimeStopper stop_runtime(runtime);
  ASSERT_TRUE(setup_app(app, context, home.config_dir()).has_value());
  auto state = app.state();
  {
    auto s = velmora::test::lock_now(runtime, state->app_settings);
    EXPECT_EQ(s->baseUrl, "https://relay.example");
    EXPECT_EQ(s->username, "张三");
    EXPECT_EQ(s->debugPort, 9333);
  }
  {
    auto a = velmora::test::lock_now(runtime, state->account_state);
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
    auto v = velmora::test::lock_now(runtime, state->vault_state);
    ASSERT_EQ(v->profiles.size(), 1u);
    EXPECT_EQ(v->profiles[0].apiKey, "sk-secret");
    EXPECT_EQ(v->currentProfileId, "profile-b67bd746e35ee19010f1b4f9");
    EXPECT_TRUE(v->migrationCompleted);
    EXPECT_EQ(v->codex_dir, (home.path() / ".codex").string());
  }
  // Nothing secret went to a file: the configuration folder holds only settings.json.
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(home.path())) {
    if (e.is_regular_file())
      files.push_back(fs::relative(e.path(), home.path()).string());
  }
  EXPECT_EQ(files, std::vector<std::string>{".config/top.halvorin.velmora/settings.json"});

  delete_keychain_item(keychain, kSessionItem);
  delete_keychain_item(keychain, kVaultItem);
  runtime.stop();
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
  EXPECT_EQ(write.error(), "The keyring collection is locked.");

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

GDBusMessage* drop_method_calls(GDBusConnection*,
                                GDBusMessage* message,
                                gboolean incoming,
                                gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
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
    g_dbus_connection_add_filter(owner, drop_method_calls, nullptr, nullptr);
  }
  SecretServiceKeychain::Options options;
  options.timeout = std::chrono::milliseconds(500);
  SecretServiceKeychain keychain(options);
  auto read = read_keychain_item(keychain, kSessionItem);
  auto write = write_keychain_item(keychain, kSessionItem, std::string_view("{}"));
  std::fprintf(stderr, "read status %d, write: %s\n", read ? 0 : read.error(),
               write ? "ok" : write.error().c_str());
  bool ok = !read && read.error() != kKeychainItemNotFound && !write && write.error() == text;
  if (owner)
    g_dbus_connection_close_sync(owner, nullptr, nullptr);
  return ok ? 0 : 1;
}

TEST(SecretServiceUnavailableDeathTest, NoBusGivesTheBusErrorText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      std::_Exit(check_failures(BusKind::kNone, "Could not connect: No such file or directory")),
      testing::ExitedWithCode(0), "write: Could not connect");
}

TEST(SecretServiceUnavailableDeathTest, BusWithoutKeyringGivesTheServiceErrorText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(check_failures(
                  BusKind::kWithoutKeyring,
                  "The name org.freedesktop.secrets was not provided by any .service files")),
              testing::ExitedWithCode(0), "was not provided by any .service files");
}

TEST(SecretServiceUnavailableDeathTest, AServiceThatNeverAnswersIsGivenUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(check_failures(BusKind::kSilentKeyring,
                                        "The keyring service did not answer in time.")),
              testing::ExitedWithCode(0), "did not answer in time");
}

}  // namespace
}  // namespace velmora
