#pragma once

// Declarations of the wire bodies that the API client's calls take and return, for headers
// that name them only in declarations. Whoever builds a request or reads an answer includes the
// body's own header (named on each group).

namespace tw {

// core/wire/AccountManagementBodies.h
struct ChangePasswordRequest;
struct DeleteAccountRequest;
struct LinkIdentityRequest;
struct RecoveryWrappedKeyResponse;
struct RotateRecoveryRequest;
struct SSOConfig;
struct SSOLoginRequest;
struct SSOSignupRequest;
struct Usage;

// core/wire/Changes.h
struct ChangesPage;

// core/wire/DropBodies.h
struct ClaimDropItemRequest;
struct DropInboxResponse;
struct DropKeyRecord;
struct DropLink;

// core/wire/Entitlement.h
struct Entitlement;

// core/wire/FolderFileBodies.h
struct ChildrenPage;
struct CreateFileRequest;
struct CreateFolderRequest;
struct DownloadInfo;
struct FileVersion;
struct TrashRestoreResponse;
struct UpdateFileRequest;
struct UpdateFolderRequest;

// core/wire/PairingBodies.h
struct PairApproveRequest;
struct PairPollResponse;
struct PairStartRequest;
struct PairStartResponse;
struct PendingPairing;

// core/wire/ShareBodies.h
struct CreateShareRequest;
struct Share;
struct ShareDetail;
struct ShareEntry;

// core/wire/UploadBodies.h
struct CompleteUploadRequest;
struct CreateUploadRequest;
struct CreateUploadResponse;
struct PartUploadResponse;
struct UploadStatusResponse;

}  // namespace tw
