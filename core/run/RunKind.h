#pragma once
// What a run does. The command-line loader names it by an option (a download when none does)
// and goes from it to its mode by one table; the run layer's device conversation reads it too.

enum RunKind {
  rkDownload,  // erase, program, verify FILE.hex
  rkList,      // list the bootloaders attached
  rkCheck,     // FILE.hex against a memory map, without a device
  rkInfo,      // the device's memory map
  rkVerify,    // every block with data of the programmed regions against a HEX file
  rkRead,      // every region into a HEX file
  rkErase,     // erase only, ending at "Erase Complete"
};
