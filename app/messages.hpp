/*
 * Defines the texts as inline constexpr arrays, which every source file can include without a
 * definition of its own. Some are finished sentences, others are formats whose conversions have to
 * match the arguments of their callers in number, order and type. Several texts quote a button
 * label, a file name or a limit that is defined elsewhere, and nothing but care keeps the two in
 * step. A translation may reword a format but has to keep its conversions in the same order.
 */
#pragma once

// Every text the reader application shows or writes to standard error, so
// that each can be found, checked and translated in one place. Formats are
// printf formats.

#include "library/refresh_texts.hpp"

namespace qg::text {

// A settings file that cannot be loaded at start.
inline constexpr char kUnloadableSettings[] =
    "The settings file quillgate.conf cannot be used:\n%s\n\nUse defaults moves it aside as %s in the app "
    "folder, where you can correct it over USB, and starts with the default settings. Close leaves it as it is.";
// The question above quotes this label and the next one, so a change to either has to be made in
// that text too.
inline constexpr char kUseDefaults[] = "Use defaults";
inline constexpr char kClose[] = "Close";
inline constexpr char kCannotSetAside[] = "Cannot move quillgate.conf aside: %s";
// Tells the owner the new name of the file, which is needed to find and correct it over USB.
inline constexpr char kUsingDefaults[] = "Using default settings. The old file is %s in the app folder.";

// Standard error.
inline constexpr char kStartLine[] = "Quillgate %s (%s) build %s %s pid=%ld\n";
// Takes the model, the firmware string and the unsigned API number. on_init writes it before
// checking for support, so a reader that is turned away still leaves its details in the log.
inline constexpr char kDeviceLine[] = "Device: %s firmware: %s API: %u\n";
// The pid is cast to long for %ld. The last number is a value of Editor: editor=7 means that the
// keyboard for a new password was open when the event came.
inline constexpr char kEventBegin[] = "UI event %d begin pid=%ld foreground=%d editor=%d\n";
// Repeats the foreground flag after the handler, so the pair shows a change: a first show event
// begins with 0 and ends with 1.
inline constexpr char kEventEnd[] = "UI event %d end foreground=%d\n";
// Repeats the log's name as plain text, while start_library_refresh takes it from
// kExitScanLogName; the two have to agree.
inline constexpr char kExitRefreshHandedOff[] = "Exit library refresh handed off; see library-exit-scan.log.\n";
inline constexpr char kExitRefreshFailed[] = "Exit library refresh: %s\n";

// Messages of the platform.
inline constexpr char kTitle[] = "Quillgate";
inline constexpr char kUnsupportedReader[] = "Unknown model or unsupported firmware API. See the installation guide.";
// Shown by finish_init at the start. When the toolbar fails to load on a resume or a change of
// orientation, the application closes without this text.
inline constexpr char kMissingToolbar[] = "The current theme is missing native toolbar resources.";

// Card messages.
inline constexpr char kDaemonStarted[] = "Daemon started.";
inline constexpr char kDaemonStopped[] = "Daemon stopped.";
inline constexpr char kAddKey[] =
    "Put the line of your id_ed25519.pub in the file authorized_keys in the folder %s of the reader's storage, or "
    "select Password and set one.";
inline constexpr char kKeysFolder[] =
    "authorized_keys in the folder %s of the reader's storage is a folder. Delete it, then put the line of your "
    "id_ed25519.pub in a file of that name.";
inline constexpr char kAuthorizeKeyText[] = "Authorize this key for SSH login?\n\n%s %s\n%s, from %s in the state folder.";
inline constexpr char kNoComment[] = "No comment";
inline constexpr char kAuthorize[] = "Authorize";
inline constexpr char kNotNow[] = "Not now";
inline constexpr char kKeyAuthorized[] = "Key authorized.";
inline constexpr char kSetPasswordFirst[] = "Set a password; the daemon starts once it is saved.";
inline constexpr char kSshExited[] = "SSH exited. Save diagnostics for details.";
inline constexpr char kFtpExited[] = "FTP exited. Save diagnostics for details.";
inline constexpr char kWebExited[] = "Browser service exited. Save diagnostics for details.";
// Replaces a hint at a log under /tmp, which a reader owner cannot open.
inline constexpr char kSaveDiagnosticsHint[] = ". Save diagnostics for details.";
inline constexpr char kRefreshRunning[] = "Library refresh is already running.";
inline constexpr char kRefreshStarted[] = "Refreshing library. The firmware may show a scanning screen.";
// Goes to all cards when poll_library_refresh returns 1, which takes a monitor that exited with
// kScanFinished.
inline constexpr char kRefreshFinished[] = "Library refresh finished. Open Library to see changes.";
// An automatic refresh, after the servers changed the storage, has ended.
inline constexpr char kAutoRefreshed[] = "Library refreshed: %u new files.";
// Used for a count of exactly 1, where the plural format would read "1 new files"; a count of 0
// gives "0 new files".
inline constexpr char kAutoRefreshedOne[] = "Library refreshed: 1 new file.";
// Also the text for any ended result other than finished and timed out, through the default case
// of show_automatic_refresh.
inline constexpr char kAutoRefreshFailed[] = "Automatic library refresh failed; see library-auto-scan.log.";
inline constexpr char kAutoRefreshTimedOut[] = "Automatic library refresh timed out; see library-auto-scan.log.";
// The file name is written out here and in kDiagnosticsNotAFile, so renaming the file means
// changing both texts.
inline constexpr char kDiagnosticsSaved[] = "Saved diagnostics.txt in the app folder.";
inline constexpr char kDiagnosticsFailed[] = "Could not save diagnostics.";
inline constexpr char kDiagnosticsNotAFile[] =
    "Could not save diagnostics: diagnostics.txt in the app folder is not a regular file. Remove it over USB.";
// Goes with the rule of open_editor, which opens no keyboard while the card's service runs.
inline constexpr char kStopFirst[] = "Stop this daemon before changing its settings.";
// A cancelled keyboard hands keyboard_done a null pointer, which differs from an empty text that
// was confirmed.
inline constexpr char kEditCancelled[] = "Edit cancelled.";
// Both ends are spelt out and have to equal the bounds that are checked. 65535 is the highest port
// 16 bits can hold, and ports below 1024 are privileged on Linux.
inline constexpr char kBadPort[] = "Port must be a number between 1024 and 65535.";
inline constexpr char kFolderTooLong[] = "Folder path is too long.";
inline constexpr char kSettingsSaved[] = "Settings saved.";
inline constexpr char kSettingsUnchanged[] = "Settings unchanged.";
// The minimum counts characters, not bytes: twelve letters of two bytes each are enough, and so
// are twelve plain ones.
inline constexpr char kBadPassword[] = "Use at least 12 characters, without line breaks.";
// The maximum counts bytes, unlike the minimum: 512 letters of two bytes each just fit, and one
// more makes 1026 and is too long.
inline constexpr char kPasswordTooLong[] = "Use at most 1024 bytes; accented and other letters take 2 to 4 each.";
inline constexpr char kFolderMissing[] = "No such folder. Check the path, or create the folder first.";
inline constexpr char kFolderIsFile[] = "That is a file. Choose a folder.";
inline constexpr char kFolderIsLink[] = "That is a link. Choose the folder it points to.";
inline constexpr char kPasswordMismatch[] = "Passwords did not match; password unchanged.";
inline constexpr char kPasswordSaved[] = "Password saved.";
// A password's verifier takes seconds to derive on a reader.
inline constexpr char kSavingPassword[] = "Saving password\u2026";

// The library refresh's own texts: core/library/refresh_texts.hpp, since
// the session owner runs refreshes too.

// Failures of update downloads (through report_error).
inline constexpr char kOnlyHttps[] = "Only HTTPS update downloads are allowed.";
inline constexpr char kCannotInitHttps[] = "Cannot initialize HTTPS.";
inline constexpr char kCannotCreateDownload[] = "Cannot create update download: %s";
inline constexpr char kUnsafeHttpsLibrary[] = "Firmware HTTPS library does not support safe updates.";
inline constexpr char kDownloadNoMemory[] = "Not enough memory for the update download.";
inline constexpr char kResponseTooLarge[] = "Update response exceeds its size limit.";
inline constexpr char kConnectionFailed[] = "Update connection failed: %s";
inline constexpr char kCannotSaveUpdate[] = "Could not save update. Check free storage.";
inline constexpr char kDownloadFailed[] = "Update download failed: %s";
// A C string ends at its first NUL, so text with one inside would be cut short without notice if
// it were used as a string.
inline constexpr char kZeroByteInText[] = "Update download failed: the server's text contains a NUL byte.";

// The update flow.
inline constexpr char kUpdatesTitle[] = "Quillgate updates";
inline constexpr char kVersionTitle[] = "Version";
inline constexpr char kVersionText[] = "Quillgate %s\n%s";
inline constexpr char kOk[] = "OK";
inline constexpr char kOfferText[] =
    "Installed: %s\nAvailable: %s\nDownload this update? Services keep running while it downloads. You can "
    "choose when to restart after verification.";
inline constexpr char kDownload[] = "Download";
inline constexpr char kCancel[] = "Cancel";
// Quotes the label of kLater, so the two have to be translated alike. The %s is the version.
inline constexpr char kReadyText[] =
    "Version %s is verified and ready. Restart now to install it?\n\nRestarting stops SSH, FTP, the browser "
    "service and active connections. Settings, passwords and host keys are preserved. Choose Later to keep "
    "services running; installation waits until a launch with all services stopped.";
// A requested restart reaches the launcher as main's exit status: kRestartToInstall, 75, instead
// of 0.
inline constexpr char kRestartNow[] = "Restart now";
inline constexpr char kLater[] = "Later";
inline constexpr char kCheckingUpdates[] = "Checking for updates...";
inline constexpr char kDownloadingUpdate[] = "Downloading update...";
// Takes a string and an unsigned long long. The number is printed as it comes with KB after it, so
// a count of bytes has to be divided first.
inline constexpr char kDownloadingProgress[] = "Downloading %s: %llu KB";
inline constexpr char kVerifyingUpdate[] = "Verifying and preparing update...";
inline constexpr char kLatestVersion[] = "You have the latest version (%s).";
inline constexpr char kConnectForUpdates[] = "Connect to Wi-Fi in the reader settings, then check for updates again.";
inline constexpr char kUpdateCancelled[] = "Update cancelled. Installation unchanged.";
inline constexpr char kUpdateReady[] = "Update ready. Check for updates to choose when to restart and install it.";
// The reason the launcher left after a failed installation; the second
// when it had none.
inline constexpr char kInstallFailed[] = "Update could not be installed: %s";
inline constexpr char kInstallFailedNoReason[] = "Update could not be installed. Check for updates to try again.";

// Keyboard titles.
inline constexpr char kSshPortTitle[] = "SSH port";
// The eight titles stand in the order of Editor's values 1 to 8, from the SSH port to the repeated
// password.
inline constexpr char kFtpPortTitle[] = "FTP port";
inline constexpr char kPassiveMinTitle[] = "First passive port";
inline constexpr char kPassiveMaxTitle[] = "Last passive port";
inline constexpr char kFolderTitle[] = "FTP starting folder";
inline constexpr char kWebPortTitle[] = "Browser port";
// Repeats the minimum that acceptable_password and kBadPassword state; a new limit has to be
// entered in all three.
inline constexpr char kNewPasswordTitle[] = "New password (12+ characters)";
inline constexpr char kConfirmPasswordTitle[] = "Confirm new password";

// The screen.
inline constexpr char kDeviceAddress[] = "Device address: %s";
// Takes the address, then the name. Without a name, kDeviceAddress avoids an empty pair of
// brackets.
inline constexpr char kDeviceAddressAndName[] = "Device address: %s (%s)";
inline constexpr char kSshTab[] = "SSH";
inline constexpr char kFtpTab[] = "FTP";
inline constexpr char kWebTab[] = "Browser";
inline constexpr char kSshHeading[] = "SSH daemon";
inline constexpr char kFtpHeading[] = "FTP daemon";
inline constexpr char kWebHeading[] = "Browser service";
inline constexpr char kRunning[] = "RUNNING";
// The ellipsis is one character on the screen but three bytes in UTF-8, which counts wherever a
// text is measured or cut by bytes.
inline constexpr char kStarting[] = "Starting\u2026";
inline constexpr char kStopping[] = "Stopping\u2026";
inline constexpr char kStopped[] = "STOPPED";
inline constexpr char kWaitingForNetwork[] = "Waiting for Wi-Fi and an IP address.";
// Takes the port, the account and the address. -T asks for no terminal, and without one a shell
// would not prompt by itself, so -i makes it interactive.
inline constexpr char kSshLine[] = "ssh -T -p %u %s@%s '/bin/sh -i'";
// Takes the user, the address and the port: the port comes last here but first in kSshLine, so the
// argument lists cannot be swapped.
inline constexpr char kFtpLine[] = "ftp://%s@%s:%u/";
inline constexpr char kAnonymousUser[] = "anonymous";
inline constexpr char kWebLine[] = "http://%s:%u/";
inline constexpr char kStart[] = "Start";
inline constexpr char kStop[] = "Stop";
inline constexpr char kAccessType[] = "Access type";
inline constexpr char kPublicKey[] = "Public key";
inline constexpr char kPassword[] = "Password";
inline constexpr char kKeyOrPassword[] = "Key or password";
// Edit is part of the label and not a button of its own; the control is one box 672 units wide,
// and a tap anywhere in it counts.
inline constexpr char kSshPortLabel[] = "SSH port: %u    Edit";
inline constexpr char kPasswordConfigured[] = "Password: configured";
inline constexpr char kPasswordNotSet[] = "Password: not set";
inline constexpr char kSetPassword[] = "Set password";
inline constexpr char kKeyLogin[] = "Connect with your private SSH key.";
inline constexpr char kKeyCount[] = "Public keys: %u entries";
// The singular form of kKeyCount, without a conversion, for a count of exactly 1.
inline constexpr char kOneKey[] = "Public keys: 1 entry";
inline constexpr char kCopyKeysTo[] = "Put .pub key lines in the file authorized_keys in\n%s";
inline constexpr char kSshPasswordLogin[] = "Use the device account shown above and your Quillgate SSH password.";
inline constexpr char kFingerprint[] = "Device fingerprint\n%s";
inline constexpr char kNoPassword[] = "No password";
inline constexpr char kFtpPortLabel[] = "Port: %u";
// Read together with the next label across two neighbouring buttons: ports 50000 and 50100 show as
// "Passive: 50000" and "to 50100".
inline constexpr char kPassiveMinLabel[] = "Passive: %u";
inline constexpr char kPassiveMaxLabel[] = "to %u";
inline constexpr char kFolderLabel[] = "Starting folder: %s";
// Marks the middle of a folder path cut to fit its button.
inline constexpr char kEllipsis[] = "\u2026";
inline constexpr char kFtpPasswordLogin[] = "Login uses the account shown above. FTP transfers are unencrypted.";
inline constexpr char kFtpAnonymousLogin[] =
    "Login as anonymous; no password needed. Anyone on your network can access these files.";
inline constexpr char kNoFolderJail[] = "Access follows this user's file permissions; no folder jail.";
// The Browser card.
inline constexpr char kWebPortLabel[] = "Port: %u";
// The browser service has no folder setting of its own on its card, so editing the FTP starting
// folder changes what it serves as well.
inline constexpr char kWebFolder[] = "Serves the FTP starting folder:\n%s";
inline constexpr char kWebAbout[] =
    "Start it to use the reader's files from the web browser of a phone or computer on the same Wi-Fi: download, "
    "upload, make folders, delete. Nothing to install. While it runs, this card shows a code to scan and a PIN.";
inline constexpr char kWebPinLabel[] = "PIN";
// Its box is 264 units wide and 220 high and ends at row 860, above the status line at 900; a
// longer translation has to fit that height.
inline constexpr char kWebScanHint[] =
    "Scan the code with the phone's camera, or open the address above in a browser and type the PIN.\n\nA code "
    "lets one browser in; a new one appears here once it is used.";
// Failures of drawing the code (through report_error).
inline constexpr char kQrFailed[] = "Cannot draw the login code: %s";
// The PIN lets a browser in without the code, so a screen too small for the drawing does not shut
// the user out.
inline constexpr char kQrTooSmall[] = "The screen is too small for the login code; type the PIN instead.";
// The newest refused login of the running service, under its connection
// line: when, from where, why (in the words of diagnostics/login_record.cpp),
// then what mends it on the reader, where something does.
inline constexpr char kRefusedLogin[] = "Refused %s from %s: %s.";
// The first %s is the time, as in "Refused 14:05 from", and the fourth is one of the hints below.
// With no hint, kRefusedLogin avoids a trailing space.
inline constexpr char kRefusedLoginHint[] = "Refused %s from %s: %s. %s";
// An strftime format, unlike the printf formats around it: five minutes past two in the afternoon
// becomes 14:05.
inline constexpr char kRefusedTime[] = "%H:%M";
// Has a conversion of its own, so it must be filled in before it serves as the fourth argument of
// kRefusedLoginHint.
inline constexpr char kAddOfferedKey[] = "Add its public key to state/authorized_keys: %s";
// This hint and the next two quote the access buttons' labels, kPassword, kKeyOrPassword and
// kNoPassword; rewording a button means rewording its hint.
inline constexpr char kAllowSshPasswords[] = "Select Password or Key or password to allow it.";
inline constexpr char kAllowFtpPasswords[] = "Select Password to allow it.";
inline constexpr char kAllowAnonymous[] = "Select No password to allow it.";
inline constexpr char kServicesKeepRunning[] = "Services keep running in the background. Use Stop to end connections.";
inline constexpr char kConnectToWifi[] = "Connect to Wi-Fi in device settings. Waiting for an IP address...";

}  // namespace qg::text
