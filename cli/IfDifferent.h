#pragma once
// --if-different: before erasing, the device is read back and compared with the image; a device
// that holds it already is left alone.

#include <memory>
#include <optional>

#include "cli/ConsoleDownload.h"

// Reads the device back and compares it with the image, every block of the programmed regions
// (blank ones too, as an erase would leave them). ecVerified when the device holds the image
// already (and says so); ecDeviceLost (said) when the device went away or stopped answering
// during the comparison: it is not looked for again. None when it does not hold the image, or
// could not be compared otherwise: the download goes ahead and meets whatever is wrong itself.
// `opened`, when given, gets the device compared.
std::optional<int> SkipWhenUnchanged(HidLayer& hid, const DownloadSettings& settings,
                                     ConsoleOutput& output,
                                     std::optional<HidInterface>* opened = nullptr);

using DownloadMaker = std::unique_ptr<ConsoleDownloadTask> (*)(HidLayer&, ConsoleOutput&,
                                                               DownloadSettings, EventLoop&);

// A download that compares first (SkipWhenUnchanged, on the thread that starts it) and runs the
// download `make` gives only when the device differs. A skipped one records exit code 0 and the
// text "FILE.hex is already on the device."; one whose device was lost while compared, exit code
// 5 and outcome doLost.
std::unique_ptr<ConsoleDownloadTask> MakeIfDifferentDownload(HidLayer& hid, ConsoleOutput& output,
                                                             DownloadSettings settings,
                                                             EventLoop& loop, DownloadMaker make);
