#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace vorlane {

// The error of every Keychain operation. Each case has one user-facing description.
class KeychainStoreError {
 public:
  enum class Kind {
    // The Secret Service layer failed; carries its signed 32-bit status.
    unexpectedStatus,
    // An item of this service and account exists that may not be updated. The Secret Service
    // replaces matching items itself, so this does not arise there; the case stays for callers.
    duplicateItem,
    // The stored data is not UTF-8 text.
    invalidData,
  };

  // An unexpectedStatus with status 0 (for default construction only).
  KeychainStoreError() = default;

  static KeychainStoreError unexpectedStatus(int32_t status);
  static KeychainStoreError duplicateItem(std::string service, std::string account);
  static KeychainStoreError invalidData();

  Kind kind() const { return kind_; }
  // The status of unexpectedStatus, 0 otherwise.
  int32_t status() const { return status_; }
  // The service and account of duplicateItem, empty otherwise.
  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

  std::string description() const;

  bool operator==(const KeychainStoreError& other) const = default;

 private:
  Kind kind_ = Kind::unexpectedStatus;
  int32_t status_ = 0;
  std::string service_;
  std::string account_;
};

// One text per account, kept as a generic-password item under one service name. The gateway
// client and its session store hold this interface; tests use the in-memory fake.
class KeychainStoring {
 public:
  virtual ~KeychainStoring() = default;

  // The stored text, or none when no item exists.
  virtual Result<std::optional<std::string>, KeychainStoreError> read(std::string_view account) = 0;
  // Stores the text, replacing an existing item.
  virtual Status<KeychainStoreError> save(std::string_view value, std::string_view account) = 0;
  // Deletes the item; a missing item is not an error.
  virtual Status<KeychainStoreError> remove(std::string_view account) = 0;
};

// The Secret Service implementation. No lock: every operation is one synchronous call of the
// platform layer, callable from any thread; callers that read, then write, serialise themselves.
class KeychainStore final : public KeychainStoring {
 public:
  // The process-wide store, with the service name of the application's bundle identifier.
  static std::shared_ptr<KeychainStore> shared();

  // "<bundle identifier>.gateway"; "com.vorlane.gateway" when the identifier is missing or is
  // "com.vorlane.mac".
  static std::string serviceName(std::optional<std::string_view> bundleIdentifier);

  explicit KeychainStore(std::string service);

  const std::string& service() const { return service_; }

  Result<std::optional<std::string>, KeychainStoreError> read(std::string_view account) override;
  Status<KeychainStoreError> save(std::string_view value, std::string_view account) override;
  Status<KeychainStoreError> remove(std::string_view account) override;

 private:
  const std::string service_;
};

}  // namespace vorlane
