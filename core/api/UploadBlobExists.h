#pragma once

#include <utility>

#include "core/foundation/Error.h"
#include "core/wire/UploadBodies.h"

namespace tw {

// What completing an upload throws when the server already stores its blob: another upload of
// the same content completed first. The server dropped this upload and kept the stored blob; a
// record over it must carry a key that decrypts it, which this upload's own key does not.
// `answer` is what opening an upload for the blob would answer now ("exists", a key of a file
// over the blob when one has one, a read URL of the blob).
class UploadBlobExists : public Error {
 public:
  explicit UploadBlobExists(CreateUploadResponse answer)
      : Error("The server already stores this content under another key."),
        answer_(std::move(answer)) {}

  const CreateUploadResponse& answer() const { return answer_; }

 private:
  CreateUploadResponse answer_;
};

}  // namespace tw
