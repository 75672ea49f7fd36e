// Injected into the page before its scripts run: navigator.hid replaced by a stand-in of the same
// shape whose one device is the simulated bootloader compiled into the page, set up from the
// test's profile. Every report through it is recorded as a trace line ("> " or "< " and the
// report-ID byte and the report in lower-case hex), the format of the command-line loader's
// --trace.
//   page.addInitScript({ path: 'hid-stand-in.js' }) after an init script that sets
//   window.HidStandInSettings = { profile: '{...}', granted: false, chooserPicks: true }
(() => {
  const settings = Object.assign(
    { profile: '{"eraseMs": 0, "reportMs": 0}', granted: false, chooserPicks: true },
    window.HidStandInSettings || {});
  const trace = [];
  const requests = [];
  const hid = new EventTarget();

  function traceLine(direction, reportId, data) {
    const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    let line = direction + ' ' + reportId.toString(16).padStart(2, '0');
    for (const byte of bytes) line += byte.toString(16).padStart(2, '0');
    trace.push(line);
  }

  class StandInDevice extends EventTarget {
    constructor() {
      super();
      this.vendorId = 0x04d8;
      this.productId = 0xc7a9;
      this.productName = 'MIRELTA bootloader (stand-in)';
      this.collections = [{ usagePage: 0xff00, usage: 1, inputReports: [], outputReports: [] }];
      this.opened = false;
      this.inner = null;
    }
    async open() {
      if (this.inner === null) {
        this.inner = await window.MireltaLoader.createSimulatedDevice('stand-in', settings.profile);
        this.inner.ongone = () => {
          this.opened = false;
          const event = new Event('disconnect');
          event.device = this;
          hid.dispatchEvent(event);
        };
        this.inner.addEventListener('inputreport', (inner) => {
          traceLine('<', inner.reportId, inner.data);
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
    }
    async sendReport(reportId, data) {
      if (!this.opened) throw new DOMException('The device must be opened first.', 'InvalidStateError');
      const bytes = ArrayBuffer.isView(data)
        ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
        : new Uint8Array(data);
      traceLine('>', reportId, bytes);
      await this.inner.sendReport(reportId, bytes);
    }
  }

  const device = new StandInDevice();
  hid.getDevices = async () => (settings.granted ? [device] : []);
  hid.requestDevice = async (options) => {
    requests.push(JSON.parse(JSON.stringify(options)));
    if (!settings.chooserPicks) return [];
    settings.granted = true;
    return [device];
  };
  Object.defineProperty(Navigator.prototype, 'hid', { get: () => hid, configurable: true });

  window.HidStandIn = { trace, requests };
})();
