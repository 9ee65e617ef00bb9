#include "platform/secret_service_keychain.h"

// The D-Bus path routines of libsecret are marked unstable, but have not changed since 0.7;
// they let every operation work on object paths with fresh property reads instead of cached
// proxies that nobody would refresh outside a running main loop.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdio>
#include <thread>
#include <utility>

namespace velmora {

namespace {

constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kLockedMessage = "The keyring collection is locked.";
constexpr const char* kNotUnlockedMessage =
    "The keyring collection is locked and was not unlocked (the prompt was dismissed or could "
    "not be shown).";

// What the user is told: the cause, and what needs the keyring.
constexpr const char* kNotAvailableText =
    "系统钥匙串不可用：没有找到正在运行的 Secret Service（例如 GNOME 钥匙串）。"
    "登录和 API 令牌需要它来保存密钥，请启动钥匙串服务后重新打开 Velmora。";
constexpr const char* kLockedText =
    "系统钥匙串已锁定，未能解锁。登录和 API 令牌需要它来保存密钥，"
    "请解锁钥匙串后重新打开 Velmora。";

// Items are matched on the two attributes alone, so that an item written by another tool
// (secret-tool, a password manager) with the same service and account is the same item.
const SecretSchema* item_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "top.halvorin.velmora.GenericPassword";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

bool is_attribute_text(std::string_view s) {
  return s.find('\0') == std::string_view::npos && g_utf8_validate_len(s.data(), s.size(), nullptr);
}

// Cancels an operation's calls when the service has not finished it by the deadline.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds limit)
      : cancellable_(G_CANCELLABLE(g_object_ref(cancellable))),
        deadline_(std::chrono::steady_clock::now() + limit) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without a watchdog the bus's own time-out of each call still applies.
    }
  }
  ~Watchdog() {
    {
      std::lock_guard lk(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
      thread_.join();
    // The watchdog holds its own reference, so a late cancel never touches a freed object.
    g_object_unref(cancellable_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void extend(std::chrono::milliseconds limit) {
    {
      std::lock_guard lk(mutex_);
      deadline_ = std::chrono::steady_clock::now() + limit;
    }
    cv_.notify_all();
  }
  bool fired() {
    std::lock_guard lk(mutex_);
    return fired_;
  }

 private:
  void run() {
    std::unique_lock lk(mutex_);
    while (!done_) {
      if (std::chrono::steady_clock::now() >= deadline_) {
        fired_ = true;
        g_cancellable_cancel(cancellable_);
        return;
      }
      cv_.wait_until(lk, deadline_);
    }
  }

  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace

// One keychain operation: its own main context (so that the proxies it creates deliver their
// signals there and nowhere else), a cancellable under a watchdog, a service connection with
// an open transfer session, and the error that ended it.
struct SecretServiceKeychain::Operation {
  Operation(const Options& options, bool& unlock_declined, bool& service_silent)
      : options(options),
        unlock_declined(unlock_declined),
        service_silent(service_silent),
        context(g_main_context_new()),
        cancellable(g_cancellable_new()),
        watchdog(cancellable, options.timeout) {
    g_main_context_push_thread_default(context);
  }

  ~Operation() {
    if (service) {
      // libsecret leaves the transfer session open in the service; close it here.
      const gchar* session = secret_service_get_session_dbus_path(service);
      if (session && !g_cancellable_is_cancelled(cancellable)) {
        if (GVariant* r = g_dbus_connection_call_sync(
                connection(), bus_name(), session, kSessionInterface, "Close", nullptr, nullptr,
                G_DBUS_CALL_FLAGS_NONE, -1, cancellable, nullptr)) {
          g_variant_unref(r);
        }
      }
      g_object_unref(service);
    }
    if (error)
      g_error_free(error);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(cancellable);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  GDBusConnection* connection() const { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service)); }
  const gchar* bus_name() const { return g_dbus_proxy_get_name(G_DBUS_PROXY(service)); }

  // The status of the failure in `error` (or of a failure without one), and its message.
  std::int32_t failed() {
    if (watchdog.fired()) {
      // A service that leaves a call unanswered is not waited for again; a user who leaves a
      // prompt unanswered is another matter.
      if (!prompting)
        service_silent = true;
      message = "The keyring service did not answer in time.";
      return kKeychainNotAvailable;
    }
    std::int32_t status = kKeychainNotAvailable;
    message.reset();
    if (error) {
      if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        status = kKeychainInteractionNotAllowed;
      } else if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
        status = kKeychainItemNotFound;
      } else if (storing && g_dbus_error_is_remote_error(error) && !names_missing_service(error)) {
        // The service is there and answered a store with its own refusal.
        status = kKeychainWriteRefused;
      }
      g_dbus_error_strip_remote_error(error);
      if (error->message && *error->message)
        message = error->message;
      g_clear_error(&error);
    }
    return status;
  }

  // Whether a remote error says that no keyring service owns the name (or can be started).
  static bool names_missing_service(const GError* e) {
    gchar* name = g_dbus_error_get_remote_error(e);
    std::string_view text = name ? name : "";
    bool missing = text == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                   text == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
                   text == "org.freedesktop.DBus.Error.NoServer" ||
                   text.starts_with("org.freedesktop.DBus.Error.Spawn");
    g_free(name);
    return missing;
  }

  std::int32_t open() {
    if (service_silent) {
      message = "The keyring service did not answer earlier and is not asked again.";
      return kKeychainNotAvailable;
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (!bus)
      return failed();
    // The shared session connection would otherwise end the whole program when the bus goes.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                       cancellable, &error);
    if (!service)
      return failed();
    return kKeychainSuccess;
  }

  // Resolves the configured collection; an alias without a collection leaves the path empty.
  std::int32_t find_collection() {
    if (!options.collection.empty() && options.collection.front() == '/') {
      collection_path = options.collection;
      return kKeychainSuccess;
    }
    gchar* path = secret_service_read_alias_dbus_path_sync(service, options.collection.c_str(),
                                                           cancellable, &error);
    if (error)
      return failed();
    if (path) {
      collection_path = path;
      g_free(path);
    }
    return kKeychainSuccess;
  }

  std::int32_t check_unlocked() {
    GVariant* reply = g_dbus_connection_call_sync(
        connection(), bus_name(), collection_path.c_str(), kPropertiesInterface, "Get",
        g_variant_new("(ss)", kCollectionInterface, "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &error);
    if (!reply)
      return failed();
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool locked =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    if (!locked)
      return kKeychainSuccess;
    if (!options.unlock_prompt || unlock_declined) {
      message = kLockedMessage;
      return kKeychainInteractionNotAllowed;
    }
    return unlock();
  }

  // Asks the service to unlock the collection; the service shows its own password prompt and
  // the call returns once the user has answered it.
  std::int32_t unlock() {
    prompting = true;
    watchdog.extend(options.prompt_timeout);
    const gchar* paths[] = {collection_path.c_str(), nullptr};
    gint unlocked =
        secret_service_unlock_dbus_paths_sync(service, paths, cancellable, nullptr, &error);
    if (watchdog.fired()) {
      g_clear_error(&error);
      unlock_declined = true;
      message = "The keyring's unlock prompt was not answered in time.";
      return kKeychainInteractionNotAllowed;
    }
    prompting = false;
    if (error)
      return failed();
    watchdog.extend(options.timeout);
    if (unlocked < 1) {
      unlock_declined = true;
      message = kNotUnlockedMessage;
      return kKeychainInteractionNotAllowed;
    }
    return kKeychainSuccess;
  }

  // Opens the service and the collection and makes sure the collection can be used.
  // `missing_collection` is set when the alias names no collection (nothing is stored yet).
  std::int32_t prepare(bool& missing_collection) {
    if (auto s = open())
      return s;
    if (auto s = find_collection())
      return s;
    missing_collection = collection_path.empty();
    if (missing_collection)
      return kKeychainSuccess;
    return check_unlocked();
  }

  std::int32_t search(std::string_view name, std::vector<std::string>& paths) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", options.service.c_str());
    std::string account(name);
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        connection(), bus_name(), collection_path.c_str(), kCollectionInterface, "SearchItems",
        g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(ao)"), G_DBUS_CALL_FLAGS_NONE, -1,
        cancellable, &error);
    if (!reply)
      return failed();
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(ao)", &iter);
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "&o", &path))
      paths.emplace_back(path);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return kKeychainSuccess;
  }

  // The service prepared and the paths of the items named `name` found: success with at least
  // one path, else the status that ends the call (not found when there is none).
  std::int32_t find_stored(std::string_view name, std::vector<std::string>& paths) {
    bool missing = false;
    if (auto s = prepare(missing))
      return s;
    if (missing)
      return kKeychainItemNotFound;
    if (auto s = search(name, paths))
      return s;
    return paths.empty() ? kKeychainItemNotFound : kKeychainSuccess;
  }

  GHashTable* attributes_for(std::string_view name) const {
    std::string account(name);
    return secret_attributes_build(item_schema(), "service", options.service.c_str(), "account",
                                   account.c_str(), nullptr);
  }

  const Options& options;
  bool& unlock_declined;
  bool& service_silent;
  // Set while the service waits for the user's answer to a prompt.
  bool prompting = false;
  // Set around the call that stores a value, whose refusal by a running service is its own.
  bool storing = false;
  GMainContext* context;
  GCancellable* cancellable;
  Watchdog watchdog;
  SecretService* service = nullptr;
  GError* error = nullptr;
  std::string collection_path;
  std::optional<std::string> message;
};

namespace {

SecretValue* make_value(std::span<const std::uint8_t> bytes) {
  static const char kEmpty[] = "";
  const char* data = bytes.empty() ? kEmpty : reinterpret_cast<const char*>(bytes.data());
  return secret_value_new(data, static_cast<gssize>(bytes.size()), kContentType);
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain() : SecretServiceKeychain(Options{}) {}

SecretServiceKeychain::SecretServiceKeychain(Options options) : options_(std::move(options)) {}

std::int32_t SecretServiceKeychain::finish(Operation& op, std::int32_t status) {
  if ((status == kKeychainNotAvailable || status == kKeychainInteractionNotAllowed) && op.message)
    std::fprintf(stderr, "velmora: keyring: %s\n", op.message->c_str());
  std::lock_guard lk(messages_mutex_);
  if (status != kKeychainSuccess) {
    if (op.message) {
      messages_[status] = *op.message;
    } else {
      messages_.erase(status);
    }
  }
  return status;
}

std::int32_t SecretServiceKeychain::refuse_too_large(std::size_t bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%.1f", static_cast<double>(bytes) / 1048576.0);
  std::lock_guard lk(messages_mutex_);
  messages_[kKeychainDataTooLarge] = std::string("系统钥匙串拒绝保存：这一项有 ") + size +
                                     " MB，超过钥匙串一次能接受的 " +
                                     std::to_string(kSecretServiceMaxValueBytes >> 20) + " MB。";
  return kKeychainDataTooLarge;
}

std::int32_t SecretServiceKeychain::add(std::string_view name,
                                        std::span<const std::uint8_t> value) {
  if (!is_attribute_text(name) || !is_attribute_text(options_.service))
    return kKeychainParamError;
  if (value.size() > kSecretServiceMaxValueBytes)
    return refuse_too_large(value.size());
  std::lock_guard lk(operation_mutex_);
  Operation op(options_, unlock_declined_, service_silent_);
  bool missing = false;
  if (auto s = op.prepare(missing))
    return finish(op, s);
  if (!missing) {
    std::vector<std::string> found;
    if (auto s = op.search(name, found))
      return finish(op, s);
    if (!found.empty())
      return finish(op, kKeychainDuplicateItem);
  } else {
    // Storing under an alias without a collection lets the service create one, which asks
    // the user for the new keyring's password.
    op.prompting = true;
    op.watchdog.extend(options_.prompt_timeout);
  }
  GHashTable* attributes = op.attributes_for(name);
  SecretValue* secret = make_value(value);
  std::string label = options_.service + "/" + std::string(name);
  const std::string& target = missing ? options_.collection : op.collection_path;
  op.storing = true;
  gboolean stored = secret_service_store_sync(op.service, item_schema(), attributes, target.c_str(),
                                              label.c_str(), secret, op.cancellable, &op.error);
  secret_value_unref(secret);
  g_hash_table_unref(attributes);
  if (!stored)
    return finish(op, op.failed());
  return finish(op, kKeychainSuccess);
}

std::int32_t SecretServiceKeychain::update(std::string_view name,
                                           std::span<const std::uint8_t> value) {
  if (!is_attribute_text(name) || !is_attribute_text(options_.service))
    return kKeychainParamError;
  if (value.size() > kSecretServiceMaxValueBytes)
    return refuse_too_large(value.size());
  std::lock_guard lk(operation_mutex_);
  Operation op(options_, unlock_declined_, service_silent_);
  std::vector<std::string> found;
  if (auto s = op.find_stored(name, found))
    return finish(op, s);
  SecretItem* item = secret_item_new_for_dbus_path_sync(
      op.service, found.front().c_str(), SECRET_ITEM_NONE, op.cancellable, &op.error);
  if (!item)
    return finish(op, op.failed());
  SecretValue* secret = make_value(value);
  op.storing = true;
  gboolean set = secret_item_set_secret_sync(item, secret, op.cancellable, &op.error);
  secret_value_unref(secret);
  g_object_unref(item);
  if (!set)
    return finish(op, op.failed());
  return finish(op, kKeychainSuccess);
}

std::int32_t SecretServiceKeychain::copy_matching(std::string_view name,
                                                  std::vector<std::uint8_t>& out) {
  if (!is_attribute_text(name) || !is_attribute_text(options_.service))
    return kKeychainParamError;
  std::lock_guard lk(operation_mutex_);
  Operation op(options_, unlock_declined_, service_silent_);
  std::vector<std::string> found;
  if (auto s = op.find_stored(name, found))
    return finish(op, s);
  SecretValue* secret = secret_service_get_secret_for_dbus_path_sync(
      op.service, found.front().c_str(), op.cancellable, &op.error);
  if (!secret) {
    if (op.error)
      return finish(op, op.failed());
    // The service leaves out the secrets of items it keeps locked.
    op.message = kLockedMessage;
    return finish(op, kKeychainInteractionNotAllowed);
  }
  gsize length = 0;
  const gchar* data = secret_value_get(secret, &length);
  out.assign(reinterpret_cast<const std::uint8_t*>(data),
             reinterpret_cast<const std::uint8_t*>(data) + length);
  secret_value_unref(secret);
  return finish(op, kKeychainSuccess);
}

std::int32_t SecretServiceKeychain::remove(std::string_view name) {
  if (!is_attribute_text(name) || !is_attribute_text(options_.service))
    return kKeychainParamError;
  std::lock_guard lk(operation_mutex_);
  Operation op(options_, unlock_declined_, service_silent_);
  std::vector<std::string> found;
  if (auto s = op.find_stored(name, found))
    return finish(op, s);
  for (const auto& path : found) {
    if (!secret_service_delete_item_dbus_path_sync(op.service, path.c_str(), op.cancellable,
                                                   &op.error)) {
      return finish(op, op.failed());
    }
  }
  return finish(op, kKeychainSuccess);
}

std::optional<std::string> SecretServiceKeychain::error_message(std::int32_t status) {
  switch (status) {
    case kKeychainNotAvailable:
      return kNotAvailableText;
    case kKeychainInteractionNotAllowed:
      return kLockedText;
    default:
      break;
  }
  {
    std::lock_guard lk(messages_mutex_);
    if (auto it = messages_.find(status); it != messages_.end()) {
      if (status == kKeychainWriteRefused)
        return "系统钥匙串拒绝保存：" + it->second;
      return it->second;
    }
  }
  return keychain_status_message(status);
}

}  // namespace velmora
