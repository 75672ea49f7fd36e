// Injected into the page before its scripts run: navigator.hid replaced by a stand-in of the same
// shape whose devices are simulated bootloaders compiled into the page, set up from the test's
// profile. Every report through it is recorded as a trace line ("> " or "< " and the report-ID
// byte and the report in lower-case hex), the format of the command-line loader's --trace, and
// the number of the device it went to or came from.
//   page.addInitScript({ path: 'hid-stand-in.js' }) after an init script that sets
//   window.HidStandInSettings = { profile: '{...}', granted: false, chooserPicks: true, ... }
// Settings: devices (how many boards, 1), granted (allowed before), chooserPicks (which device
// the chooser picks: true for the first, a number for that one, false for none), openFails (the
// numbers of devices whose open() rejects), getDevicesRefused, rejectReportAt (the index of the
// one output report whose sendReport rejects), hangReportAt (the index of the one whose
// sendReport never ends, the device leaving the bus 300 ms later), writeDelayMs (how long each
// write takes).
(() => {
  const settings = Object.assign(
    { profile: '{"eraseMs": 0, "reportMs": 0}', devices: 1, granted: false, chooserPicks: true,
      openFails: [], getDevicesRefused: false, rejectReportAt: -1, hangReportAt: -1, writeDelayMs: 0 },
    window.HidStandInSettings || {});
  const trace = [];
  const tracedDevices = [];
  const requests = [];
  const forgotten = [];
  const opens = [];
  let outputReports = 0;
  const hid = new EventTarget();

  // Each line is made flat (joined, not added to a byte at a time): a line of 65 additions is a
  // rope of as many pieces, a few kilobytes kept per report, hundreds of megabytes over a large
  // image, whose marking a real device's page never pays for and which held the page's thread.
  const hexPairs = Array.from({ length: 256 }, (_, byte) => byte.toString(16).padStart(2, '0'));
  function traceLine(direction, reportId, data, number) {
    const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    const pieces = [direction + ' ' + hexPairs[reportId]];
    for (const byte of bytes) pieces.push(hexPairs[byte]);
    trace.push(pieces.join(''));
    tracedDevices.push(number);
  }

  class StandInDevice extends EventTarget {
    constructor(number) {
      super();
      this.number = number;
      this.vendorId = 0x04d8;
      this.productId = 0xc7a9;
      this.productName = 'MIRELTA bootloader (stand-in)';
      this.collections = [{ usagePage: 0xff00, usage: 1, inputReports: [], outputReports: [] }];
      this.opened = false;
      this.inner = null;
    }
    async open() {
      opens.push(this.number);
      if (settings.openFails.includes(this.number)) {
        throw new DOMException('Failed to open the device.', 'NotAllowedError');
      }
      if (this.inner === null) {
        this.inner = await window.MireltaLoader.createSimulatedDevice('stand-in', settings.profile);
        this.inner.ongone = () => {
          this.opened = false;
          const event = new Event('disconnect');
          event.device = this;
          hid.dispatchEvent(event);
        };
        this.inner.addEventListener('inputreport', (inner) => {
          traceLine('<', inner.reportId, inner.data, this.number);
          const event = new Event('inputreport');
          event.device = this;
          event.reportId = inner.reportId;
          event.data = inner.data;
          this.dispatchEvent(event);
        });
      }
      await this.inner.open();
      this.opened = true;
    }
    async close() {
      this.opened = false;
      if (this.inner !== null) await this.inner.close();
    }
    async forget() {
      forgotten.push(this.number);
      await this.close();
    }
    async sendReport(reportId, data) {
      if (!this.opened) throw new DOMException('The device must be opened first.', 'InvalidStateError');
      const bytes = ArrayBuffer.isView(data)
        ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
        : new Uint8Array(data);
      if (settings.writeDelayMs > 0) await new Promise((resolve) => setTimeout(resolve, settings.writeDelayMs));
      if (outputReports === settings.hangReportAt) {
        ++outputReports;
        setTimeout(() => this.inner.ongone(), 300);
        return new Promise(() => {});
      }
      if (outputReports++ === settings.rejectReportAt) {
        throw new DOMException('Failed to write the report.', 'NotAllowedError');
      }
      traceLine('>', reportId, bytes, this.number);
      await this.inner.sendReport(reportId, bytes);
    }
  }

  const devices = [];
  for (let number = 1; number <= settings.devices; ++number) devices.push(new StandInDevice(number));
  hid.getDevices = async () => {
    if (settings.getDevicesRefused) {
      throw new DOMException('Access to the feature "hid" is disallowed by permissions policy.', 'SecurityError');
    }
    return settings.granted ? devices.filter((d) => !forgotten.includes(d.number)) : [];
  };
  hid.requestDevice = async (options) => {
    requests.push(JSON.parse(JSON.stringify(options)));
    if (settings.chooserPicks === false) return [];
    const picked = devices[settings.chooserPicks === true ? 0 : settings.chooserPicks - 1];
    return [picked];
  };
  Object.defineProperty(Navigator.prototype, 'hid', { get: () => hid, configurable: true });

  window.HidStandIn = { trace, tracedDevices, requests, forgotten, opens, settings };
})();
