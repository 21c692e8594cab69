/*
 * Holds the sentences for refusals as inline constants, so including sources share one definition.
 * A sentence without a conversion can go straight to refusal(), which wraps it as JSON. One with
 * %c, %s or %lld is a printf format: the caller fills it with snprintf into a buffer of fixed
 * size, so a new conversion or a much longer text needs a matching change there.
 */
#pragma once

// Every text the browser service answers with, in the owner's words. The
// page shows the "error" member of a refusal as it comes.

namespace qg::web::text {

inline constexpr char kLoginFirst[] = "Log in first: scan the code on the reader's Browser card or type its PIN.";
inline constexpr char kWrongPin[] = "Wrong PIN. Type the six digits the reader shows on its Browser card.";
// %lld: the seconds left.
inline constexpr char kTooManyPins[] = "Too many wrong PINs from your address; try again in %lld s.";
inline constexpr char kLoginBody[] = "Send the PIN as {\"pin\":\"123456\"}.";
inline constexpr char kForeignOrigin[] =
    "Refused: this request did not come from the reader's own page. Open the page again from the reader's address.";

inline constexpr char kNoPlace[] = "Every place on the reader's server is taken; try again in a moment.";
inline constexpr char kNotFound[] = "There is no such page.";
inline constexpr char kMethod[] = "This address does not take that kind of request.";
inline constexpr char kRelativePath[] = "A path starts with /, the top folder.";
inline constexpr char kDotDot[] = "A name may not be \"..\".";
inline constexpr char kControl[] = "Names may not hold control characters.";
inline constexpr char kNotText[] = "Names must be UTF-8 text.";
// %c: the character; then all of them.
inline constexpr char kFatRefused[] =
    "Names may not hold \"%c\": the reader's storage refuses \" * : < > ? \\ | in names.";
inline constexpr char kDotName[] = "Names starting with a dot would stay hidden; choose another name.";
// Covers both a last name over 255 bytes in check_new_path and ENAMETOOLONG from the system.
inline constexpr char kNameTooLong[] = "This name is too long for the reader's storage.";
inline constexpr char kNoSuchEntry[] = "There is no such file or folder. Reload the list.";
inline constexpr char kNoSuchFolder[] = "There is no such folder. Reload the list.";
inline constexpr char kNotFolder[] = "This is a file, not a folder.";
inline constexpr char kIsFolder[] = "This is a folder; only files can be downloaded.";
inline constexpr char kNotAllowed[] = "The reader does not allow this here.";
// Answers EEXIST, and also a request to create the top folder itself.
inline constexpr char kExists[] = "A file or folder of this name exists already.";
inline constexpr char kFolderOfName[] = "A folder of this name exists already; choose another name for the file.";
inline constexpr char kNotEmpty[] = "This folder is not empty; delete what it holds first.";
inline constexpr char kTopStays[] = "The top folder cannot be deleted.";
// %s: what failed, the system's reason.
inline constexpr char kFailed[] = "The reader could not do this: %s.";

inline constexpr char kUploadId[] = "The upload's id must be 1 to 32 hex digits.";
// Also the answer to a number above 2^50, the cap in parse_size.
inline constexpr char kUploadNumbers[] = "Say the upload's size and offset in bytes: size=N&offset=N.";
// The figure repeats kMaxChunk, 8u << 20 bytes; change the two together.
inline constexpr char kChunkTooLarge[] = "A chunk may hold at most 8 MiB.";
inline constexpr char kPastSize[] = "This chunk goes past the size of the file.";
// %lld: the bytes the reader holds.
inline constexpr char kWrongOffset[] = "The reader holds %lld bytes of this upload; go on from there.";
// Sent while the other upload is receiving or was last active less than kUploadPauseMs ago; after
// that the newcomer takes its place.
inline constexpr char kSameName[] = "Another upload of this name is in progress.";
// An id stays tied to one folder, name and size; a request that differs in one of them gets this.
inline constexpr char kOtherFile[] = "This upload's id belongs to another file.";
// The count is kMaxReceiving in words. The reply also carries a retry_after of 2 seconds.
inline constexpr char kBusy[] = "Four uploads are running already; this one waits its turn.";
inline constexpr char kStorageFull[] = "The reader's storage is full. Delete some books and try again.";

}  // namespace qg::web::text
