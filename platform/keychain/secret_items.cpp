/*
 * Reads, stores and deletes generic-password items in the Secret Service through libsecret's
 * synchronous calls. Each public call first runs beginItemCall, which validates service and
 * account into an attribute table and then opens a session with the service. The lookup, store or
 * clear call then uses that pair together with one static schema. GLib objects are held in
 * unique_ptrs with matching deleters, so every early return releases them. Every GError becomes a
 * SecretFailure whose status groups the underlying D-Bus, IO and libsecret errors.
 */
#include "platform/keychain/secret_items.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "platform/base/strings.h"

namespace vorlane::keychain {

namespace {

// Our items carry the schema name as the "xdg:schema" attribute, so lookups never match items
// of other applications that happen to use the same service and account texts.
const SecretSchema* genericPasswordSchema() {
  // Built once and shared by every call. The entry with a null name ends the attribute list, and
  // both attributes are plain strings, so lookups match service and account by exact text.
  static const SecretSchema schema = {"com.vorlane.GenericPassword",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Each deleter pairs a unique_ptr with the GLib release call for its type, so the early returns in
// the functions below cannot leak.
struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectDeleter>;

struct TableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using TablePtr = std::unique_ptr<GHashTable, TableDeleter>;

struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

// Sorts a GError into the header's coarse statuses, first by domain and then by code; any domain
// or code not named falls through to kStatusFailed. A null error also gives kStatusFailed, though
// failureOf never passes one.
int32_t statusOf(const GError* error) {
  if (error == nullptr) {
    return kStatusFailed;
  }
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return kStatusLocked;
      case SECRET_ERROR_PROTOCOL:
        return kStatusProtocol;
      default:
        return kStatusFailed;
    }
  }
  // Bus-level errors: a missing or unstartable service owner is reported as no service, so callers
  // can tell an absent keyring from one that refused or misbehaved.
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return kStatusNoService;
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return kStatusTimedOut;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return kStatusDenied;
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_INVALID_ARGS:
      case G_DBUS_ERROR_INVALID_SIGNATURE:
        return kStatusProtocol;
      default:
        return kStatusFailed;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CANCELLED:
        return kStatusCancelled;
      case G_IO_ERROR_TIMED_OUT:
        return kStatusTimedOut;
      case G_IO_ERROR_PERMISSION_DENIED:
        return kStatusDenied;
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE:
        return kStatusNoService;
      default:
        return kStatusFailed;
    }
  }
  return kStatusFailed;
}

// The fallback replaces the status both when there is no error and when the error maps only to
// kStatusFailed. A connection error with an unlisted D-Bus code therefore becomes
// kStatusNoService, while a locked keyring stays kStatusLocked.
SecretFailure failureOf(const GError* error, int32_t fallback = kStatusFailed) {
  SecretFailure failure;
  failure.status = error ? statusOf(error) : fallback;
  if (failure.status == kStatusFailed && fallback != kStatusFailed) {
    failure.status = fallback;
  }
  // A GError message may be null; the fixed text keeps detail non-empty.
  failure.detail = error && error->message ? error->message : "no error detail";
  return failure;
}

// D-Bus strings must be UTF-8 without NUL; libsecret would abort on anything else.
bool usableAttribute(std::string_view text) {
  return isValidUtf8(text) && text.find('\0') == std::string_view::npos;
}

Result<ServicePtr, SecretFailure> connect() {
  GError* rawError = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &rawError);
  ErrorPtr error(rawError);
  if (service == nullptr) {
    // Whatever went wrong here, nothing answered for the Secret Service.
    return fail(failureOf(error.get(), kStatusNoService));
  }
  return ServicePtr(service);
}

Result<TablePtr, SecretFailure> attributesFor(std::string_view service, std::string_view account) {
  if (!usableAttribute(service) || !usableAttribute(account)) {
    return fail(SecretFailure{kStatusInvalidArgument, "service or account is not UTF-8 text"});
  }
  // The table owns both keys and values and frees them with g_free; g_strndup copies the views,
  // which need not be NUL-terminated, into owned C strings.
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(table, g_strdup("account"), g_strndup(account.data(), account.size()));
  return TablePtr(table);
}

// What every item call needs: the item's attributes, checked before any D-Bus traffic, and a
// connection to the Secret Service.
struct ItemCall {
  TablePtr attributes;
  ServicePtr connection;
};

Result<ItemCall, SecretFailure> beginItemCall(std::string_view service, std::string_view account) {
  auto attributes = attributesFor(service, account);
  if (!attributes) {
    return fail(attributes.error());
  }
  auto connection = connect();
  if (!connection) {
    return fail(connection.error());
  }
  // Moves both owned pointers out of their Results, so only ItemCall releases them.
  return ItemCall{std::move(attributes).value(), std::move(connection).value()};
}

}  // namespace

Result<std::optional<Bytes>, SecretFailure> readItem(std::string_view service,
                                                     std::string_view account) {
  auto call = beginItemCall(service, account);
  if (!call) {
    return fail(call.error());
  }
  GError* rawError = nullptr;
  ValuePtr value(secret_service_lookup_sync(call.value().connection.get(), genericPasswordSchema(),
                                            call.value().attributes.get(), nullptr, &rawError));
  ErrorPtr error(rawError);
  // The error is checked before the value, so a failed lookup is never mistaken for a missing
  // item.
  if (error) {
    return fail(failureOf(error.get()));
  }
  // No error and no value means no item matched, which is reported as an empty optional rather
  // than a failure. An item with empty data instead gives an optional holding empty Bytes.
  if (!value) {
    return std::optional<Bytes>();
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  if (data == nullptr || length == 0) {
    return std::optional<Bytes>(Bytes());
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  return std::optional<Bytes>(Bytes(bytes, bytes + length));
}

Status<SecretFailure> saveItem(std::string_view service, std::string_view account,
                               const Bytes& data) {
  auto call = beginItemCall(service, account);
  if (!call) {
    return fail(call.error());
  }
  // A length of 0 is an empty secret (a length of -1 would mean "NUL-terminated").
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                  static_cast<gssize>(data.size()), "text/plain"));
  // The service text becomes the item's label; copying it into a string gives the NUL-terminated
  // pointer the store call needs.
  const std::string label(service);
  GError* rawError = nullptr;
  const gboolean stored = secret_service_store_sync(
      call.value().connection.get(), genericPasswordSchema(), call.value().attributes.get(),
      SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &rawError);
  ErrorPtr error(rawError);
  // A false result without a GError still fails, with kStatusFailed and the no-detail text from
  // failureOf.
  if (!stored || error) {
    return fail(failureOf(error.get()));
  }
  return Status<SecretFailure>::success();
}

Status<SecretFailure> deleteItem(std::string_view service, std::string_view account) {
  auto call = beginItemCall(service, account);
  if (!call) {
    return fail(call.error());
  }
  GError* rawError = nullptr;
  // False without an error means that nothing matched, which is fine.
  secret_service_clear_sync(call.value().connection.get(), genericPasswordSchema(),
                            call.value().attributes.get(), nullptr, &rawError);
  ErrorPtr error(rawError);
  // Any GError, a locked keyring included, is passed on through failureOf.
  if (error) {
    return fail(failureOf(error.get()));
  }
  return Status<SecretFailure>::success();
}

}  // namespace vorlane::keychain
