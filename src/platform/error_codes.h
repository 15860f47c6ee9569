/*
 * Gives every error code a constant whose text repeats its identifier. An ErrorCodeT made from one
 * carries that text to three places: GetHTTPError compares it with the status table,
 * LookupErrorMessage looks up the generic message, and PopulateRestError writes it to the caller.
 * Changing a text therefore changes what callers receive and can drop the code to status 500 or
 * the fallback message, with no compile error. The views refer to string literals, which live as
 * long as the process, so they can be kept without copying.
 */
#pragma once
// The code names of the shared error vocabulary, as constants.

#include <string_view>

namespace tessaline::platform::codes {

// Codes with an entry in the message table.
inline constexpr std::string_view ErrAccessDenied = "ErrAccessDenied";
// Has no row in kStatusTable, so GetHTTPError falls through to 500. A newly added code behaves the
// same way until it gets a row there.
inline constexpr std::string_view ErrAddingAgentFailed = "ErrAddingAgentFailed";
inline constexpr std::string_view ErrAddingChunkFailed = "ErrAddingChunkFailed";
inline constexpr std::string_view ErrAgentFailedRequest = "ErrAgentFailedRequest";
inline constexpr std::string_view ErrAgentModificationNotAllowed = "ErrAgentModificationNotAllowed";
inline constexpr std::string_view ErrAgentResponseError = "ErrAgentResponseError";
inline constexpr std::string_view ErrAgentResponseInvalidFormat = "ErrAgentResponseInvalidFormat";
inline constexpr std::string_view ErrClAccountInUse = "ErrClAccountInUse";
inline constexpr std::string_view ErrClTierInUse = "ErrClTierInUse";
inline constexpr std::string_view ErrCollectionCreationFailed = "ErrCollectionCreationFailed";
inline constexpr std::string_view ErrCollectionTierCreationFailed = "ErrCollectionTierCreationFailed";
inline constexpr std::string_view ErrCollectionTierInUse = "ErrCollectionTierInUse";
// Answered with 500: no row of the status table yields 404, for this or any other code that
// reports something not found.
inline constexpr std::string_view ErrConfigNotFound = "ErrConfigNotFound";
inline constexpr std::string_view ErrConfigReadFailed = "ErrConfigReadFailed";
inline constexpr std::string_view ErrConfigWriteFailed = "ErrConfigWriteFailed";
inline constexpr std::string_view ErrContactingAgentFailed = "ErrContactingAgentFailed";
inline constexpr std::string_view ErrContactingDashAgentFailed = "ErrContactingDashAgentFailed";
inline constexpr std::string_view ErrContactingAuthService = "ErrContactingAuthService";
inline constexpr std::string_view ErrContactingPolicyService = "ErrContactingPolicyService";
// Lookups compare letter by letter, so this exact spelling is the code that callers see. The text
// here and any table key for it have to change together.
inline constexpr std::string_view ErrConatactingCollectorService = "ErrConatactingCollectorService";
inline constexpr std::string_view ErrContactingDashboardService = "ErrContactingDashboardService";
inline constexpr std::string_view ErrConnectingORVService = "ErrConnectingORVService";
// Answered with 429, so a caller is told to retry later instead of treating the failure as final.
inline constexpr std::string_view ErrDBAccessFailed = "ErrDBAccessFailed";
// Stands between two codes answered with 429 but has no status row itself, so it gives 500.
inline constexpr std::string_view ErrDBCorrupted = "ErrDBCorrupted";
// Has its own 429 row; the status table knows no groups, so each database code needs a separate
// entry.
inline constexpr std::string_view ErrDBUpdateFailed = "ErrDBUpdateFailed";
inline constexpr std::string_view ErrUpdatingServiceAccountFile = "ErrUpdatingServiceAccountFile";
inline constexpr std::string_view ErrDuplicateAgent = "ErrDuplicateAgent";
inline constexpr std::string_view ErrDuplicateClAccount = "ErrDuplicateClAccount";
inline constexpr std::string_view ErrDuplicateClTier = "ErrDuplicateClTier";
inline constexpr std::string_view ErrDuplicateCollection = "ErrDuplicateCollection";
inline constexpr std::string_view ErrDuplicatePolicy = "ErrDuplicatePolicy";
inline constexpr std::string_view ErrOSAccessFailed = "ErrOSAccessFailed";
inline constexpr std::string_view ErrOSInitFailed = "ErrOSInitFailed";
inline constexpr std::string_view ErrOSPerformQueryFailed = "ErrOSPerformQueryFailed";
inline constexpr std::string_view ErrOSUpdateFailed = "ErrOSUpdateFailed";
inline constexpr std::string_view ErrIncorrectClAccount = "ErrIncorrectClAccount";
inline constexpr std::string_view ErrInitDBFailed = "ErrInitDBFailed";
// Answered with 400, through a row separate from that of ErrInvalidInput.
inline constexpr std::string_view ErrInputError = "ErrInputError";
// Gets 500 from the default at the end of GetHTTPError, not from a row of its own.
inline constexpr std::string_view ErrInternalError = "ErrInternalError";
// The ErrInvalid prefix does not decide the status: this code has no row and gives 500, while
// ErrInvalidInput gives 400.
inline constexpr std::string_view ErrInvalidAgeRule = "ErrInvalidAgeRule";
inline constexpr std::string_view ErrInvalidBucketName = "ErrInvalidBucketName";
inline constexpr std::string_view ErrCloudServerNotReachable = "ErrCloudServerNotReachable";
// Answered with 500; the 401 rows belong to ErrAccessDenied and ErrTokenInvalidOrExpired.
inline constexpr std::string_view ErrInvalidCred = "ErrInvalidCred";
inline constexpr std::string_view ErrReloginRequired = "ErrReloginRequired";
// Answered with 403, as is ErrInvalidUser.
inline constexpr std::string_view ErrInvalidDN = "ErrInvalidDN";
inline constexpr std::string_view ErrInvalidFileNameRule = "ErrInvalidFileNameRule";
inline constexpr std::string_view ErrInvalidFileSizeRule = "ErrInvalidFileSizeRule";
inline constexpr std::string_view ErrInvalidGroup = "ErrInvalidGroup";
// Answered with 400. SetLogLevel also returns it, for a level name it does not accept.
inline constexpr std::string_view ErrInvalidInput = "ErrInvalidInput";
// Needs its own 400 row although its text begins with ErrInvalidInput, because the lookup matches
// whole texts and not prefixes.
inline constexpr std::string_view ErrInvalidInputFormat = "ErrInvalidInputFormat";
inline constexpr std::string_view ErrInvalidPathRule = "ErrInvalidPathRule";
inline constexpr std::string_view ErrInvalidPolicyFormat = "ErrInvalidPolicyFormat";
// Answered with 400, while ErrDuplicateRole, next to it, has no row and gives 500.
inline constexpr std::string_view ErrInvalidRoleType = "ErrInvalidRoleType";
inline constexpr std::string_view ErrDuplicateRole = "ErrDuplicateRole";
inline constexpr std::string_view ErrInvalidRuleOperation = "ErrInvalidRuleOperation";
inline constexpr std::string_view ErrInvalidRuleType = "ErrInvalidRuleType";
inline constexpr std::string_view ErrInvalidSchedule = "ErrInvalidSchedule";
inline constexpr std::string_view ErrInvalidScheduleFrequency = "ErrInvalidScheduleFrequency";
inline constexpr std::string_view ErrInvalidUser = "ErrInvalidUser";
inline constexpr std::string_view ErrProxyUserNotConfigured = "ErrProxyUserNotConfigured";
// Answered with 400, as is ErrUnmarshallingFailed, so the caller's request is named as the cause
// for both directions of conversion.
inline constexpr std::string_view ErrMarshallingFailed = "ErrMarshallingFailed";
inline constexpr std::string_view ErrNoRunningJobs = "ErrNoRunningJobs";
inline constexpr std::string_view ErrNoSuchEntry = "ErrNoSuchEntry";
inline constexpr std::string_view ErrPolicyInUse = "ErrPolicyInUse";
inline constexpr std::string_view ErrReadingAgentPort = "ErrReadingAgentPort";
// ClogInit uses it when no level source is set. That error never leaves ClogInit: it only selects
// the debug level and leaves initialisation to be tried again.
inline constexpr std::string_view ErrReadingLogLevel = "ErrReadingLogLevel";
inline constexpr std::string_view ErrReadingRestResponse = "ErrReadingRestResponse";
inline constexpr std::string_view ErrReadingServiceResponse = "ErrReadingServiceResponse";
// A different code from ErrTokenInvalidOrExpired: this one gives 500, that one 401. Choosing
// between them changes what a client sees.
inline constexpr std::string_view ErrTokenExpired = "ErrTokenExpired";
inline constexpr std::string_view ErrUnableToCreateNewRequest = "ErrUnableToCreateNewRequest";
inline constexpr std::string_view ErrUndefined = "ErrUndefined";
// An ordinary code with a message entry of its own. The text "Unknown internal error occurred"
// belongs to codes that have no entry.
inline constexpr std::string_view ErrUnknown = "ErrUnknown";
inline constexpr std::string_view ErrUnknownAgent = "ErrUnknownAgent";
inline constexpr std::string_view ErrUnknownClAccount = "ErrUnknownClAccount";
inline constexpr std::string_view ErrUnknownClTier = "ErrUnknownClTier";
inline constexpr std::string_view ErrUnknownCollection = "ErrUnknownCollection";
inline constexpr std::string_view ErrUnknownPolicy = "ErrUnknownPolicy";
inline constexpr std::string_view ErrUnknownRunInfo = "ErrUnknownRunInfo";
inline constexpr std::string_view ErrUnknownVolume = "ErrUnknownVolume";
inline constexpr std::string_view ErrUnmarshallingFailed = "ErrUnmarshallingFailed";
inline constexpr std::string_view ErrUnsupportedAgentCapability = "ErrUnsupportedAgentCapability";
inline constexpr std::string_view ErrUplAgentFailedToGetHostName = "ErrUplAgentFailedToGetHostName";
inline constexpr std::string_view ErrUplAgentIncorrectJobData = "ErrUplAgentIncorrectJobData";
inline constexpr std::string_view ErrUplAgentIncorrectPolicyData = "ErrUplAgentIncorrectPolicyData";
// Does not share the 400 of ErrMarshallingFailed; without a row it gives 500.
inline constexpr std::string_view ErrUplAgentJsonMarshalError = "ErrUplAgentJsonMarshalError";
inline constexpr std::string_view ErrUplAgentPoolNameFindFailed = "ErrUplAgentPoolNameFindFailed";
inline constexpr std::string_view ErrUplAgentPrimaryVolNotSpecified = "ErrUplAgentPrimaryVolNotSpecified";
inline constexpr std::string_view ErrUplAgentSecNameAndSuffixNotSpecified = "ErrUplAgentSecNameAndSuffixNotSpecified";
inline constexpr std::string_view ErrUplAgentSendToCIFSFailed = "ErrUplAgentSendToCIFSFailed";
inline constexpr std::string_view ErrUplAgentServerNotSpecified = "ErrUplAgentServerNotSpecified";
inline constexpr std::string_view ErrUplAgentTierDeletionFailed = "ErrUplAgentTierDeletionFailed";
inline constexpr std::string_view ErrUplAgentTierDoesNotExist = "ErrUplAgentTierDoesNotExist";
inline constexpr std::string_view ErrUplAgentVolumeInSHV = "ErrUplAgentVolumeInSHV";
inline constexpr std::string_view ErrUplAgentVolumeCreateFailed = "ErrUplAgentVolumeCreateFailed";
inline constexpr std::string_view ErrVolumeModificationNotAllowed = "ErrVolumeModificationNotAllowed";
inline constexpr std::string_view ErrVolumeNameTooBig = "ErrVolumeNameTooBig";
inline constexpr std::string_view ErrWritingAgentPort = "ErrWritingAgentPort";
inline constexpr std::string_view ErrWritingLogLevel = "ErrWritingLogLevel";
inline constexpr std::string_view ErrEncryptPolicyNotFound = "ErrEncryptPolicyNotFound";
inline constexpr std::string_view ErrTelAgentIncorrectJobData = "ErrTelAgentIncorrectJobData";
inline constexpr std::string_view ErrContactingTelemetryAgent = "ErrContactingTelemetryAgent";
inline constexpr std::string_view ErrOpeningTelConf = "ErrOpeningTelConf";
inline constexpr std::string_view ErrTelConfigWriteFailed = "ErrTelConfigWriteFailed";
inline constexpr std::string_view ErrTelAgentGuidNotFound = "ErrTelAgentGuidNotFound";
inline constexpr std::string_view ErrDashAgentScriptNotFound = "ErrDashAgentScriptNotFound";
inline constexpr std::string_view ErrDashAgentFailedToFetchHealth = "ErrDashAgentFailedToFetchHealth";
// Our own addition: the service is at one of its limits (connections, chunk
// requests, chunk buffers, queued tasks) and refuses the request; answered
// 503 so that callers back off and retry.
inline constexpr std::string_view ErrServiceBusy = "ErrServiceBusy";

// Codes raised without a message-table entry; callers see "Unknown internal error occurred".
inline constexpr std::string_view ErrTokenInvalidOrExpired = "ErrTokenInvalidOrExpired";
// The two tables are independent: this code has a 503 row and still gets the fallback message.
inline constexpr std::string_view ErrObjectCorrupted = "ErrObjectCorrupted";
inline constexpr std::string_view ErrInvalidCloudStorageResrcName = "ErrInvalidCloudStorageResrcName";
inline constexpr std::string_view ErrCodeProviderConnectionFailed = "ErrCodeProviderConnectionFailed";
// Gives 500, unlike the access and update codes, which have 429 rows.
inline constexpr std::string_view ErrDBDeleteFailed = "ErrDBDeleteFailed";
inline constexpr std::string_view ErrInitFailed = "ErrInitFailed";
inline constexpr std::string_view ErrCreateFailed = "ErrCreateFailed";
// Answered with 429, while ErrCodeProviderConnectionFailed has no row and gives 500.
inline constexpr std::string_view ErrS3ConnectionFailed = "ErrS3ConnectionFailed";

}  // namespace tessaline::platform::codes
