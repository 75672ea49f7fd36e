#pragma once
// What a download did, in order, for a front end that tells it in words or events (the console
// loader, the page, tests). The windows draw the controls and listen to none of it. Every call
// comes on the main thread, from within the form's handlers; each does nothing unless overridden.

#include <optional>
#include <string>

#include "core/device/HidLayer.h"
#include "core/form/DownloadEvents.h"
#include "core/protocol/KeptRanges.h"
#include "core/protocol/Reports.h"

class DownloadListener {
 public:
  virtual ~DownloadListener() = default;
  // The device was found, locked and opened.
  virtual void DeviceOpened(const HidInterface& /*device*/) {}
  // The query's reply, whose memory map the download now works with. A front end that refuses
  // the map sets the form's LoaderState to lsIdle and ends the download with EndDownload from
  // here: nothing is placed or erased then.
  virtual void MemoryMapReceived(const Report& /*reply*/) {}
  // The file is in the image: what it placed, before the erase (or the refusal of a file that
  // placed nothing). A front end that refuses it sets the form's LoaderState to lsIdle and ends
  // the download with EndDownload from here: nothing is erased then.
  virtual void ImagePlaced(const PlacedImage& /*image*/) {}
  // The kept ranges (FormOptions::Keep) are read back, before the erase: the front end saves
  // them now. Why they could not be saved, or none when they are: the download then ends with
  // doBackupFailed and that text, before the erase.
  virtual std::optional<std::string> KeptBytesRead(const KeptImage& /*kept*/) { return std::nullopt; }
  virtual void PhaseStarted(TDownloadPhase /*phase*/) {}
  // The phase's bar moved to `percent`.
  virtual void PhaseProgress(TDownloadPhase /*phase*/, int /*percent*/) {}
  virtual void PhaseEnded(TDownloadPhase /*phase*/) {}
  // The download is over, once per "Download Appware" click that started one: after the error
  // box (if any) has been shown.
  virtual void DownloadEnded(const DownloadResult& /*result*/) {}
};
