// The page around the loader's form (loader-core.wasm): draws the controls the form describes,
// passes clicks, the chosen file and the device's input reports to it, and carries its reports
// to the device through WebHID, or to the simulated device built into the page.
'use strict';

(function () {
  const VendorId = 0x04d8;
  const ProductId = 0xc7a9;
  const ReportSize = 65; // the report-ID byte and the 64-byte report
  const KindButton = 0;
  const KindLabel = 1;
  const Profiles = {
    'one-byte-units': 'one byte per address unit',
    'two-byte-units': 'two bytes per address unit',
  };

  const client = document.getElementById('MainForm');
  const deviceLine = document.getElementById('DeviceLine');
  const deviceChoice = document.getElementById('DeviceChoice');
  const profileChoice = document.getElementById('ProfileChoice');
  const profileSelect = document.getElementById('Profile');
  const fileInput = document.getElementById('FirmwareOpenDialog');
  const errorBox = document.getElementById('ErrorBox');
  const hidAvailable = 'hid' in navigator && navigator.hid !== undefined;

  let core = null;
  let device = null; // the device the form talks to: WebHID's, or a SimulatedHidDevice
  let grantedDevice = null; // a WebHID device granted before, used without asking again
  let simulated = !hidAvailable;
  let chosenFile = null;
  let helpWindow = null;
  let sendChain = Promise.resolve();
  const errorQueue = [];
  const controls = {};
  const listening = new WeakSet();

  // ---- The simulated device: the same device as the programs' --simulate, paced by the page.

  class SimulatedHidDevice extends EventTarget {
    constructor(profileName, profileJson) {
      super();
      const text = allocString(profileJson);
      this.link = core._web_sim_create(text);
      core._free(text);
      if (this.link === 0) throw new Error(core.UTF8ToString(core._web_sim_error()));
      this.vendorId = VendorId;
      this.productId = ProductId;
      this.productName = 'Simulated MIRELTA bootloader (' + profileName + ')';
      this.collections = [];
      this.opened = false;
      this.gone = false;
      this.buffer = core._malloc(ReportSize);
      this.timer = null;
      // Told when the device drops off the bus, as navigator.hid's disconnect tells of a real one.
      this.ongone = deviceGone;
    }
    async open() {
      if (this.gone) throw new DOMException('The device has gone.', 'NotFoundError');
      this.opened = true;
    }
    async close() {
      this.opened = false;
    }
    async forget() {}
    async sendReport(reportId, data) {
      if (!this.opened || this.gone) throw new DOMException('The device is not open.', 'InvalidStateError');
      core.HEAPU8[this.buffer] = reportId;
      core.HEAPU8.set(new Uint8Array(data.buffer || data, data.byteOffset || 0, ReportSize - 1), this.buffer + 1);
      core._web_sim_write(this.link, this.buffer);
      this.schedule();
    }
    schedule() {
      if (this.timer !== null || this.gone) return;
      const delay = core._web_sim_next_delay(this.link);
      if (delay < 0) return;
      this.timer = later(() => {
        this.timer = null;
        this.pump();
      }, delay);
    }
    pump() {
      for (;;) {
        const count = core._web_sim_pump(this.link, this.buffer);
        if (count < 0) {
          this.gone = true;
          this.opened = false;
          this.ongone(this);
          return;
        }
        if (count === 0) break;
        const bytes = core.HEAPU8.slice(this.buffer, this.buffer + count);
        const event = new Event('inputreport');
        event.device = this;
        event.reportId = bytes[0];
        event.data = new DataView(bytes.buffer, 1);
        this.dispatchEvent(event);
      }
      this.schedule();
    }
  }

  // Runs `call` after `delayMs`; at once (in a task of its own) for 0, without the 4 ms that
  // nested timeouts are held to.
  const zeroDelay = new MessageChannel();
  const zeroDelayCalls = [];
  zeroDelay.port1.onmessage = () => zeroDelayCalls.shift()();
  function later(call, delayMs) {
    if (delayMs >= 1) {
      setTimeout(call, delayMs);
    } else {
      zeroDelayCalls.push(call);
      zeroDelay.port2.postMessage(0);
    }
    return true;
  }

  // The simulated device of one of the page's profiles, or of the profile text given.
  async function createSimulatedDevice(profileName, profileJson) {
    await ready;
    let text = profileJson;
    if (text === undefined) text = await (await fetch('profiles/' + profileName + '.json')).text();
    return new SimulatedHidDevice(Profiles[profileName] || profileName, text);
  }

  // ---- What the form calls (WebLoader.cpp).

  const page = {
    addControl(name, kind, caption, left, top, width, height, tabOrder, visible) {
      let element;
      if (kind === KindButton) {
        element = document.createElement('button');
        element.type = 'button';
        element.textContent = caption;
        element.tabIndex = tabOrder + 1;
        element.addEventListener('click', () => buttonClick(name));
      } else if (kind === KindLabel) {
        element = document.createElement('span');
        element.className = 'label';
        element.textContent = caption;
      } else {
        element = document.createElement('div');
        element.className = 'bar';
        element.setAttribute('role', 'progressbar');
        element.setAttribute('aria-valuemin', '0');
        element.setAttribute('aria-valuemax', '100');
        element.appendChild(document.createElement('div'));
      }
      element.id = name;
      element.style.left = left + 'px';
      element.style.top = top + 'px';
      if (kind !== KindLabel) {
        element.style.width = width + 'px';
        element.style.height = height + 'px';
      }
      client.appendChild(element);
      // Labels size themselves to their text: the form centres the end labels with this width.
      const measured = kind === KindLabel ? Math.ceil(element.getBoundingClientRect().width) : width;
      element.hidden = !visible;
      controls[name] = element;
      if (kind !== KindButton && kind !== KindLabel) setBarPosition(element, 0);
      return measured;
    },
    controlChanged(name, caption, left, width, visible, position) {
      const element = controls[name];
      if (!element) return;
      if (element.classList.contains('bar')) {
        setBarPosition(element, position);
        element.style.width = width + 'px';
      } else {
        element.textContent = caption;
        if (element.tagName === 'BUTTON') element.style.width = width + 'px';
      }
      element.style.left = left + 'px';
      element.hidden = !visible;
    },
    setTitle(title) {
      document.title = title;
      document.getElementById('Title').textContent = title;
    },
    showError(text) {
      errorQueue.push(text);
      if (!errorBox.open) showNextError();
    },
    close() {
      core._web_form_close();
      if (device !== null && device.opened) device.close().catch(() => {});
      device = null;
      client.replaceChildren();
      const note = document.createElement('p');
      note.className = 'closed-note';
      note.textContent = 'The loader has closed. Reload the page to start it again.';
      client.appendChild(note);
      deviceLine.textContent = 'No device: the loader has closed.';
      window.close(); // only a window that a script opened goes; this page usually stays
    },
    devicePresent() {
      return device !== null && device.opened;
    },
    deviceVendor() {
      return device.vendorId;
    },
    deviceProduct() {
      return device.productId;
    },
    sendReport(report) {
      // One report after the other, in the order the form wrote them. A write that fails is
      // not looked at: a device that has gone says so with its disconnect.
      const target = device;
      sendChain = sendChain
        .then(() => target.sendReport(report[0], report.subarray(1)))
        .catch(() => {});
    },
    openHelp(path) {
      helpWindow = window.open(path, 'loader-guide');
      return true;
    },
    closeHelp() {
      if (helpWindow !== null && !helpWindow.closed) helpWindow.close();
      helpWindow = null;
    },
  };

  function setBarPosition(element, position) {
    element.firstChild.style.width = position + '%';
    element.setAttribute('aria-valuenow', String(position));
  }

  function showNextError() {
    if (errorQueue.length === 0) return;
    document.getElementById('ErrorText').textContent = errorQueue.shift();
    errorBox.showModal();
  }
  errorBox.addEventListener('close', showNextError);

  function allocString(text) {
    const size = core.lengthBytesUTF8(text) + 1;
    const pointer = core._malloc(size);
    core.stringToUTF8(text, pointer, size);
    return pointer;
  }

  function withString(text, call) {
    const pointer = allocString(text);
    try {
      call(pointer);
    } finally {
      core._free(pointer);
    }
  }

  // ---- The buttons.

  function buttonClick(name) {
    if (name === 'LoadFirmwareButton') openFileDialog();
    else if (name === 'DownloadFirmwareButton') download();
    else if (name === 'ExitButton') core._web_exit_click();
    else if (name === 'HelpButton') core._web_help_click();
  }

  // The file input stands in for the open dialog: HEX files first, as the designed filter.
  function openFileDialog() {
    const filter = core.UTF8ToString(core._web_open_dialog_filter()).split('|');
    const first = filter.length > 1 ? filter[1] : '*.*';
    fileInput.accept = first === '*.*' ? '' : first.split(';').map((p) => p.replace(/^\*/, '')).join(',');
    fileInput.value = '';
    fileInput.click();
  }
  fileInput.addEventListener('change', () => {
    const file = fileInput.files.length > 0 ? fileInput.files[0] : null;
    if (file === null) return;
    chosenFile = file;
    withString(file.name, (name) => core._web_load_firmware_click(name));
  });

  // A HEX file dropped on the page chooses it, as on the desktop window.
  function droppedHexFile(event) {
    const files = event.dataTransfer ? event.dataTransfer.files : null;
    if (!files || files.length !== 1) return null;
    return /\.(hex|ihex)$/i.test(files[0].name) ? files[0] : null;
  }
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    client.classList.add('dropping');
  });
  document.addEventListener('dragleave', () => client.classList.remove('dropping'));
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    client.classList.remove('dropping');
    const file = droppedHexFile(event);
    if (file === null || core === null) return;
    chosenFile = file;
    withString(file.name, (name) => core._web_choose_file(name));
  });

  // A click while the last one still waits for the chooser or the file is the same click.
  let downloadStarting = false;
  async function download() {
    if (downloadStarting) return;
    downloadStarting = true;
    try {
      // The device first: the chooser needs the click's gesture, which does not last for ever.
      if (!simulated) await chooseWebHidDevice();
      else if (device === null) await useSimulatedDevice();
      await readChosenFile();
    } finally {
      downloadStarting = false;
    }
    core._web_download_click();
  }

  // The file is read afresh for each download, as the desktop loader reads it at the query
  // reply: an edited file is downloaded as it is now.
  async function readChosenFile() {
    if (chosenFile === null) return;
    let bytes = null;
    try {
      bytes = new Uint8Array(await chosenFile.arrayBuffer());
    } catch (error) {
      bytes = null; // gone or unreadable: "Unable to open Hex file."
    }
    if (bytes === null) {
      core._web_set_hex_contents(0, -1);
      return;
    }
    const pointer = core._malloc(Math.max(bytes.length, 1));
    core.HEAPU8.set(bytes, pointer);
    core._web_set_hex_contents(pointer, bytes.length);
    core._free(pointer);
  }

  // ---- WebHID.

  function isBootloader(candidate) {
    return candidate.vendorId === VendorId && candidate.productId === ProductId;
  }

  // The device granted before, else the browser's chooser (the click is the gesture it needs).
  // Leaves `device` null when none was chosen or it cannot be opened.
  async function chooseWebHidDevice() {
    if (device !== null && device.opened) return;
    let candidate = grantedDevice;
    if (candidate === null) {
      try {
        const chosen = await navigator.hid.requestDevice({
          filters: [{ vendorId: VendorId, productId: ProductId }],
        });
        candidate = chosen.find(isBootloader) || null;
      } catch (error) {
        candidate = null;
      }
    }
    if (candidate === null) {
      useDevice(null);
      return;
    }
    try {
      if (!candidate.opened) await candidate.open();
      grantedDevice = candidate;
      useDevice(candidate);
    } catch (error) {
      useDevice(null);
      showDeviceLine('The MIRELTA device could not be opened: ' + error.message);
    }
  }

  function useDevice(candidate) {
    device = candidate;
    if (candidate !== null && !listening.has(candidate)) {
      listening.add(candidate);
      candidate.addEventListener('inputreport', (event) => {
        if (event.device !== undefined && event.device !== device) return;
        if (candidate !== device) return;
        inputReport(event.reportId, event.data);
      });
    }
    describeDevice();
  }

  // Each input report goes to the form at once, on the page's own thread: the report-ID byte,
  // then the report.
  function inputReport(reportId, data) {
    const pointer = core._malloc(ReportSize);
    const length = Math.min(data.byteLength, ReportSize - 1);
    core.HEAPU8.fill(0, pointer, pointer + ReportSize);
    core.HEAPU8[pointer] = reportId;
    core.HEAPU8.set(new Uint8Array(data.buffer, data.byteOffset, length), pointer + 1);
    core._web_input_report(pointer, length + 1);
    core._free(pointer);
  }

  function deviceGone(gone) {
    if (gone === grantedDevice) grantedDevice = null;
    if (gone !== device) return;
    device = null;
    describeDevice();
    core._web_device_lost();
  }

  if (hidAvailable) {
    navigator.hid.addEventListener('disconnect', (event) => deviceGone(event.device));
    navigator.hid.addEventListener('connect', (event) => {
      if (isBootloader(event.device) && grantedDevice === null) {
        grantedDevice = event.device;
        describeDevice();
      }
    });
  }

  // ---- The simulated device, offered as "Try without a device".

  async function useSimulatedDevice() {
    if (device !== null && device instanceof SimulatedHidDevice) return;
    const simulatedDevice = await createSimulatedDevice(profileSelect.value);
    await simulatedDevice.open();
    useDevice(simulatedDevice);
  }

  async function chooseSimulated(on) {
    simulated = on;
    if (device !== null) {
      const old = device;
      device = null;
      core._web_device_lost();
      if (old.opened) old.close().catch(() => {});
    }
    if (on) await useSimulatedDevice();
    describeDevice();
  }

  deviceChoice.addEventListener('click', () => chooseSimulated(!simulated || !hidAvailable));
  profileSelect.addEventListener('change', () => {
    if (simulated) chooseSimulated(true);
  });

  // ---- The line around the window that says which device the page talks to.

  function showDeviceLine(text) {
    deviceLine.textContent = text;
  }

  function describeDevice() {
    profileChoice.hidden = !simulated;
    deviceChoice.hidden = !hidAvailable && simulated;
    deviceChoice.textContent = simulated ? 'Use a real device' : 'Try without a device';
    if (simulated) {
      showDeviceLine('Device: the simulated MIRELTA bootloader, ' + Profiles[profileSelect.value] + '.');
    } else if (device !== null && device.opened) {
      showDeviceLine('Device: ' + (device.productName || 'MIRELTA bootloader') + ' (USB ' +
        hex4(device.vendorId) + ':' + hex4(device.productId) + '), connected.');
    } else if (grantedDevice !== null) {
      showDeviceLine('Device: ' + (grantedDevice.productName || 'MIRELTA bootloader') +
        ', allowed before; it is used at "Download Appware".');
    } else {
      showDeviceLine('No device chosen: "Download Appware" asks for the MIRELTA device.');
    }
  }

  function hex4(value) {
    return value.toString(16).padStart(4, '0');
  }

  // ---- Start.

  async function start() {
    core = await createLoaderCore({ page });
    coreReady();
    core._web_create_form();
    if (!hidAvailable) {
      const line = document.getElementById('NoWebHidLine');
      // Browsers keep WebHID from pages that are not a secure context.
      if (!window.isSecureContext) {
        line.textContent = 'WebHID works only on a page served over HTTPS, or from localhost: ' +
          'this page cannot reach a MIRELTA device from this address. Here you can try the ' +
          'loader with the simulated device.';
      }
      line.hidden = false;
      await useSimulatedDevice();
    } else {
      const granted = await navigator.hid.getDevices();
      grantedDevice = granted.find(isBootloader) || null;
    }
    describeDevice();
    window.addEventListener('pagehide', () => core._web_form_close());
    performance.mark('loader-ready');
  }

  let coreReady;
  const ready = new Promise((resolve) => {
    coreReady = resolve;
  });

  // For the tests, and for anyone who wants the simulated device behind their own page.
  window.MireltaLoader = {
    ready: start(),
    createSimulatedDevice,
    loaderState: () => core._web_loader_state(),
  };
})();
