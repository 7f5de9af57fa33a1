/*
 * Builds the typed errors of Keychain operations and their user-facing texts, and implements the
 * Secret Service store. Each of read, save and remove makes one call into the keychain layer under
 * the store's fixed service name, and maps a failing status to unexpectedStatus. read also rejects
 * stored bytes that are not valid UTF-8. The shared store derives its service name from the bundle
 * identifier once, on first use.
 */
#include "app/core/stores/keychain_store.h"

#include "platform/base/numbers.h"
#include "platform/base/strings.h"
#include "platform/bundle/bundle.h"
#include "platform/keychain/secret_items.h"

namespace vorlane {

// Each factory starts from a default error and sets only its own fields. The unused fields
// therefore stay 0 and empty, and the defaulted equality compares them equal.
KeychainStoreError KeychainStoreError::unexpectedStatus(int32_t status) {
  KeychainStoreError error;
  error.kind_ = Kind::unexpectedStatus;
  error.status_ = status;
  return error;
}

KeychainStoreError KeychainStoreError::duplicateItem(std::string service, std::string account) {
  KeychainStoreError error;
  error.kind_ = Kind::duplicateItem;
  error.service_ = std::move(service);
  error.account_ = std::move(account);
  return error;
}

KeychainStoreError KeychainStoreError::invalidData() {
  KeychainStoreError error;
  error.kind_ = Kind::invalidData;
  return error;
}

// The trailing return covers a kind value outside the enum and repeats the invalidData text.
std::string KeychainStoreError::description() const {
  switch (kind_) {
    case Kind::unexpectedStatus:
      return "Keychain operation failed with status " + formatInt(status_);
    case Kind::duplicateItem:
      return "A previous Keychain entry for " + service_ + " (" + account_ +
             ") is owned by a different code signature (likely a previously-installed build). "
             "Open Keychain Access, search for \"" +
             service_ + "\", delete the matching entry, then save again.";
    case Kind::invalidData:
      return "Keychain returned invalid password data";
  }
  return "Keychain returned invalid password data";
}

// A function-local static, initialised once and thread-safely with the bundle identifier read at
// that moment. Later calls reuse the same store.
std::shared_ptr<KeychainStore> KeychainStore::shared() {
  static const std::shared_ptr<KeychainStore> store =
      std::make_shared<KeychainStore>(serviceName(bundle::bundleIdentifier()));
  return store;
}

// For example, "org.example.app" gives "org.example.app.gateway", while "com.vorlane.mac" and a
// missing identifier both give "com.vorlane.gateway".
std::string KeychainStore::serviceName(std::optional<std::string_view> bundleIdentifier) {
  if (!bundleIdentifier || *bundleIdentifier == "com.vorlane.mac") {
    return "com.vorlane.gateway";
  }
  return std::string(*bundleIdentifier) + ".gateway";
}

KeychainStore::KeychainStore(std::string service) : service_(std::move(service)) {}

// There are three outcomes. A failing call becomes unexpectedStatus with its status. No item
// becomes an empty optional, which is not an error. Found bytes become text only after UTF-8
// validation, and otherwise give invalidData.
Result<std::optional<std::string>, KeychainStoreError> KeychainStore::read(
    std::string_view account) {
  auto found = keychain::readItem(service_, account);
  if (!found) {
    return fail(KeychainStoreError::unexpectedStatus(found.error().status));
  }
  if (!found.value()) {
    return std::optional<std::string>();
  }
  const Bytes& data = *found.value();
  if (!isValidUtf8(textOf(data))) {
    return fail(KeychainStoreError::invalidData());
  }
  return std::optional<std::string>(std::string(textOf(data)));
}

Status<KeychainStoreError> KeychainStore::save(std::string_view value, std::string_view account) {
  // The Secret Service replaces a matching item in one step, so "update, else add" is one call
  // and the item is never missing in between.
  auto saved = keychain::saveItem(service_, account, bytesOf(value));
  if (!saved) {
    return fail(KeychainStoreError::unexpectedStatus(saved.error().status));
  }
  return Status<KeychainStoreError>::success();
}

// Only a failing status from deleteItem becomes an error; whatever deleteItem reports as success
// succeeds here.
Status<KeychainStoreError> KeychainStore::remove(std::string_view account) {
  auto removed = keychain::deleteItem(service_, account);
  if (!removed) {
    return fail(KeychainStoreError::unexpectedStatus(removed.error().status));
  }
  return Status<KeychainStoreError>::success();
}

}  // namespace vorlane
