// Organizations, the logged-in user and the user-settings body.
#pragma once

#include <optional>
#include <string>

#include "kavelo/models/timestamp.h"
#include "kavelo/models/uuid.h"

namespace kavelo::models {

enum class OrganizationSubscriptionStateModel {
  PreTrial = 0,
  Trial = 1,
  TrialExpired = 2,
  Subscribing = 3,
  Subscribed = 4,
  Unsubscribed = 5
};
enum class OrganizationTierModel { FreeTier = 0, PayAsYouGo = 1 };

struct OrganizationModel {
  Uuid id;
  std::string name;
  std::string description;
  std::optional<std::string> avatar_url;  // the key must be present; null and "" are both no value
  Uuid creator_id;
  OrganizationSubscriptionStateModel subscription_state = OrganizationSubscriptionStateModel::PreTrial;
  std::optional<Timestamp> trial_started_at;
  std::optional<Timestamp> trial_expires_at;
  OrganizationTierModel tier = OrganizationTierModel::FreeTier;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> deleted_at;
};

struct UserModel {
  Uuid id;
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> avatar_url;  // the key must be present; null and "" are both no value
  std::optional<Uuid> default_workspace_id;
  bool newsletter_updates = false;
  bool personal_emails = false;
};

struct UserBodyArgs {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<Uuid> default_workspace_id;
  std::optional<bool> newsletter_updates;
  std::optional<bool> personal_emails;
};

// "FreeTier" or "PayAsYouGo".
std::string_view to_text(OrganizationTierModel v);

}  // namespace kavelo::models
