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
  const fileLine = document.getElementById('FileLine');
  const outcomeLine = document.getElementById('OutcomeLine');
  const deviceHelp = document.getElementById('DeviceHelp');
  const deviceList = document.getElementById('DeviceList');
  const deviceListLabel = document.getElementById('DeviceListLabel');
  const chooseDeviceButton = document.getElementById('ChooseDevice');
  const forgetDeviceButton = document.getElementById('ForgetDevice');
  const hidAvailable = 'hid' in navigator && navigator.hid !== undefined;

  let core = null;
  let device = null; // the device the form talks to: WebHID's, or a SimulatedHidDevice
  let allowedDevices = []; // the MIRELTA devices this site may use without asking again
  let selectedDevice = null; // the one of them "Download Appware" uses
  let simulated = !hidAvailable;
  let chosenFile = null;
  let helpWindow = null;
  let devicesRefused = null; // why navigator.hid.getDevices() was refused, when it was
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
      const taskEnd = performance.now() + TaskBudgetMs;
      for (;;) {
        // The rest of the replies due in a task of their own: the page's own work comes between.
        if (performance.now() > taskEnd) {
          this.timer = later(() => {
            this.timer = null;
            this.pump();
          }, 0);
          return;
        }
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

  // How long the page's own loops (the outbox, the simulated device's replies) run in one task
  // before they let other tasks in: well under the 50 ms of a long task.
  const TaskBudgetMs = 8;
  const WritesPerTask = 64;
  function nextTask() {
    return new Promise((resolve) => later(resolve, 0));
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
        element.setAttribute('aria-label', name.replace(/ProgressBar$/, ''));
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
      outbox.draw(() => drawControl(name, caption, left, width, visible, position));
    },
    setTitle(title) {
      document.title = title;
      document.getElementById('Title').textContent = title;
    },
    showError(text) {
      outbox.draw(() => {
        errorQueue.push(text);
        if (!errorBox.open) showNextError();
      });
    },
    close() {
      outbox.clear();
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
      outbox.send(device, report);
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

  function drawControl(name, caption, left, width, visible, position) {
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
    // A phase's end label coming into view is its outcome: screen readers hear it.
    if (visible && element.hidden && name.endsWith('EndLabel')) outcomeLine.textContent = caption;
    element.hidden = !visible;
  }

  // ---- The outbox: the form's reports and its drawing, in the order it gave them. A report is
  // written when the one before it is done; drawing waits for the writes before it, so the
  // window never shows more than the device has taken (the program bar follows the writes).

  // A write the device's link has not finished by then is taken as a lost device.
  const WriteTimeoutMs = 10000;

  const outbox = {
    items: [],
    running: false,
    generation: 0,
    draw(call) {
      if (this.items.length === 0 && !this.running) call();
      else this.items.push({ call });
    },
    send(target, report) {
      this.items.push({ target, report });
      if (!this.running) this.run();
    },
    // Forgets what is still waiting: the download it belonged to is over.
    clear() {
      this.items.length = 0;
      this.running = false;
      ++this.generation;
    },
    async run() {
      this.running = true;
      const generation = this.generation;
      let taskStart = performance.now();
      let taskWrites = 0;
      while (this.items.length > 0) {
        // A device whose writes end at once would have the whole queue written in one task (its
        // promises never leave the task): the page is let breathe between short runs of it, and
        // the device gets a task to answer (or to be gone) at least every WritesPerTask writes.
        if (performance.now() - taskStart > TaskBudgetMs || taskWrites >= WritesPerTask) {
          await nextTask();
          if (generation !== this.generation) return;
          taskStart = performance.now();
          taskWrites = 0;
        }
        const item = this.items.shift();
        if (item.call) {
          item.call();
          continue;
        }
        ++taskWrites;
        const written = await writeReport(item.target, item.report);
        if (generation !== this.generation) return; // the device went meanwhile
        if (!written) {
          this.clear();
          writeFailed(item.target);
          return;
        }
      }
      this.running = false;
    },
  };

  // Resolves true when the device took the report, false when the write failed or never ended.
  function writeReport(target, report) {
    if (target === null || !target.opened) return Promise.resolve(false);
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), WriteTimeoutMs);
      target.sendReport(report[0], report.subarray(1)).then(
        () => {
          clearTimeout(timer);
          resolve(true);
        },
        () => {
          clearTimeout(timer);
          resolve(false);
        });
    });
  }

  function setBarPosition(element, position) {
    element.firstChild.style.width = position + '%';
    element.setAttribute('aria-valuenow', String(position));
  }

  function showNextError() {
    if (errorQueue.length === 0) {
      keepFocus();
      return;
    }
    document.getElementById('ErrorText').textContent = errorQueue.shift();
    if (!errorBox.open) focusBeforeBox = document.activeElement;
    errorBox.showModal();
  }
  errorBox.addEventListener('close', showNextError);

  // After the box closes the focus goes back where it was; when that control has gone from view
  // (a HEX file error hides "Download Appware"), to the first button on view.
  let focusBeforeBox = null;
  function keepFocus() {
    const before = focusBeforeBox;
    focusBeforeBox = null;
    if (before !== null && before.isConnected && !before.hidden && before !== document.body) {
      before.focus();
      return;
    }
    const buttons = [...client.querySelectorAll('button')].filter((b) => !b.hidden);
    buttons.sort((a, b) => a.tabIndex - b.tabIndex);
    if (buttons.length > 0) buttons[0].focus();
  }

  function allocString(text) {
    const size = core.lengthBytesUTF8(text) + 1;
    const pointer = core._malloc(size);
    core.stringToUTF8(text, pointer, size);
    return pointer;
  }

  function withString(text, call) {
    const pointer = allocString(text);
    try {
      return call(pointer);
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
    chooseFile(file);
    withString(file.name, (name) => core._web_load_firmware_click(name));
  });

  function chooseFile(file) {
    chosenFile = file;
    describeFile();
  }

  function describeFile(reading = false) {
    if (chosenFile === null) {
      fileLine.textContent = 'No file chosen: "Load Appware" chooses the HEX file.';
    } else if (reading) {
      fileLine.textContent = 'Reading ' + chosenFile.name + '\u2026';
    } else {
      fileLine.textContent = 'File: ' + chosenFile.name + ', ' + chosenFile.size.toLocaleString('en') + ' bytes.';
    }
  }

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
    chooseFile(file);
    withString(file.name, (name) => core._web_choose_file(name));
  });

  // A click while the last one still waits for the chooser or the file is the same click.
  let downloadStarting = false;
  async function download() {
    if (downloadStarting) return;
    downloadStarting = true;
    try {
      // The device first: the chooser needs the click's gesture, which does not last for ever.
      if (!simulated) {
        // A device that could not be opened was said so; the form is not asked to look again.
        if (!(await takeWebHidDevice())) return;
      } else if (device === null) {
        await useSimulatedDevice();
      }
      await readChosenFile();
    } finally {
      downloadStarting = false;
    }
    core._web_download_click();
  }

  // The file is read afresh for each download, as the desktop loader reads it at the query
  // reply: an edited file is downloaded as it is now. It is read in slices, each handed to the
  // core's reader in a task of its own, so that a large file never holds up the page; the core
  // reads the records across the cuts and says when reading is over.
  const ReadSlice = 1 << 18;
  async function readChosenFile() {
    if (chosenFile === null) return;
    describeFile(true);
    const size = chosenFile.size;
    core._web_records_begin();
    try {
      for (let offset = 0; offset < size && core._web_records_done() === 0; offset += ReadSlice) {
        const slice = new Uint8Array(await chosenFile.slice(offset, offset + ReadSlice).arrayBuffer());
        pushSlice(slice);
      }
    } catch (error) {
      // Gone or unreadable: "Unable to open Hex file."
      core._web_set_hex_contents(0, -1);
      describeFile();
      return;
    }
    core._web_records_end();
    describeFile();
  }

  function pushSlice(bytes) {
    if (bytes.length === 0) return;
    const pointer = core._malloc(bytes.length);
    core.HEAPU8.set(bytes, pointer);
    core._web_records_slice(pointer, bytes.length);
    core._free(pointer);
  }

  // ---- WebHID.

  function isBootloader(candidate) {
    return candidate.vendorId === VendorId && candidate.productId === ProductId;
  }

  // The device for "Download Appware": the one in use, the one chosen among those allowed, else
  // the browser's chooser (the click is the gesture it needs). False when a device could not
  // be opened: the line says why, once, and the form is not asked to look for it.
  async function takeWebHidDevice() {
    if (device !== null && device.opened) return true;
    let candidate = selectedDevice;
    if (candidate === null) candidate = await requestWebHidDevice();
    if (candidate === null) {
      useDevice(null);
      return true;
    }
    return openWebHidDevice(candidate);
  }

  // The browser's chooser. Resolves with the device picked, or null.
  async function requestWebHidDevice() {
    let chosen = [];
    try {
      chosen = await navigator.hid.requestDevice({
        filters: [{ vendorId: VendorId, productId: ProductId }],
      });
    } catch (error) {
      chosen = [];
    }
    const candidate = chosen.find(isBootloader) || null;
    if (candidate !== null) {
      if (!allowedDevices.includes(candidate)) allowedDevices.push(candidate);
      selectDevice(candidate);
    }
    return candidate;
  }

  async function openWebHidDevice(candidate) {
    try {
      if (!candidate.opened) await candidate.open();
    } catch (error) {
      // Not tried again by itself: the user chooses it (or another) again.
      if (selectedDevice === candidate) selectedDevice = null;
      useDevice(null);
      showDeviceProblem('The MIRELTA device "' + deviceName(candidate) + '" could not be opened (' +
        error.message + '). Another program may hold it, or this computer may not let the ' +
        'browser use it.');
      return false;
    }
    selectDevice(candidate);
    useDevice(candidate);
    return true;
  }

  // "Choose a device": always the browser's chooser; the device picked is opened at once.
  async function chooseDeviceClick() {
    if (simulated) await chooseSimulated(false);
    const candidate = await requestWebHidDevice();
    if (candidate === null) {
      describeDevice();
      return;
    }
    if (device !== null && device !== candidate) releaseDevice();
    await openWebHidDevice(candidate);
  }

  // "Forget this device": the browser no longer lets the page use it without asking.
  async function forgetDeviceClick() {
    const forgotten = selectedDevice;
    if (forgotten === null) return;
    allowedDevices = allowedDevices.filter((d) => d !== forgotten);
    selectedDevice = null;
    if (forgotten === device) releaseDevice();
    try {
      if (typeof forgotten.forget === 'function') await forgotten.forget();
    } catch (error) {
      // Forgotten by the page all the same.
    }
    selectDevice(allowedDevices.length > 0 ? allowedDevices[0] : null);
    describeDevice();
  }

  // The device the form talks to is let go: a download on it ends as lost.
  function releaseDevice() {
    const old = device;
    if (old === null) return;
    outbox.clear();
    device = null;
    tellFormWhatIsDrawn();
    core._web_device_lost();
    if (old.opened) old.close().catch(() => {});
  }

  function selectDevice(candidate) {
    selectedDevice = candidate;
    deviceProblem = null;
    describeDevice();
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

  // Drawing that waited for writes the device never took is dropped: the form hears what the
  // window shows, then ends the download from there.
  function tellFormWhatIsDrawn() {
    for (const [name, element] of Object.entries(controls)) {
      const position = element.classList.contains('bar') ? Number(element.getAttribute('aria-valuenow')) : 0;
      withString(name, (pointer) => core._web_control_drawn(pointer, element.hidden ? 0 : 1, position));
    }
  }

  // The device in use is gone from the bus, or a write to it failed or never ended.
  function loseDevice(lost) {
    if (lost === null || lost !== device) return;
    outbox.clear();
    device = null;
    describeDevice();
    tellFormWhatIsDrawn();
    core._web_device_lost();
  }

  function writeFailed(target) {
    if (target === null || target !== device) return;
    loseDevice(target);
    if (target.opened) target.close().catch(() => {});
  }

  function deviceGone(gone) {
    allowedDevices = allowedDevices.filter((d) => d !== gone);
    if (gone === selectedDevice) selectedDevice = allowedDevices.length > 0 ? allowedDevices[0] : null;
    loseDevice(gone);
    describeDevice();
  }

  if (hidAvailable) {
    navigator.hid.addEventListener('disconnect', (event) => deviceGone(event.device));
    navigator.hid.addEventListener('connect', (event) => {
      if (!isBootloader(event.device) || allowedDevices.includes(event.device)) return;
      allowedDevices.push(event.device);
      if (selectedDevice === null) selectedDevice = event.device;
      describeDevice();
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
    releaseDevice();
    if (on) await useSimulatedDevice();
    describeDevice();
  }

  deviceChoice.addEventListener('click', () => chooseSimulated(!simulated || !hidAvailable));
  profileSelect.addEventListener('change', () => {
    if (simulated) chooseSimulated(true);
  });
  chooseDeviceButton.addEventListener('click', () => chooseDeviceClick());
  forgetDeviceButton.addEventListener('click', () => forgetDeviceClick());
  deviceList.addEventListener('change', () => {
    const candidate = allowedDevices[deviceList.selectedIndex] || null;
    if (candidate === selectedDevice) return;
    if (device !== null && device !== candidate) releaseDevice();
    selectDevice(candidate);
  });

  // ---- The lines around the window: the file, and the device the page talks to.

  let deviceProblem = null;
  function showDeviceProblem(text) {
    deviceProblem = text;
    describeDevice();
  }

  function deviceName(candidate) {
    return candidate.productName || 'MIRELTA bootloader';
  }

  // "NAME" alone, or "NAME, 2 of 3 allowed" when the browser allows several.
  function whichDevice(candidate) {
    const index = allowedDevices.indexOf(candidate);
    if (allowedDevices.length < 2 || index < 0) return deviceName(candidate);
    return deviceName(candidate) + ', ' + (index + 1) + ' of ' + allowedDevices.length + ' allowed';
  }

  function describeDevice() {
    profileChoice.hidden = !simulated;
    deviceChoice.hidden = !hidAvailable && simulated;
    deviceChoice.textContent = simulated ? 'Use a real device' : 'Try without a device';
    chooseDeviceButton.hidden = !hidAvailable;
    forgetDeviceButton.hidden = simulated || selectedDevice === null;
    deviceListLabel.hidden = simulated || allowedDevices.length < 2;
    deviceList.replaceChildren(...allowedDevices.map((candidate, index) => {
      const option = document.createElement('option');
      option.textContent = deviceName(candidate) + ' (' + (index + 1) + ' of ' + allowedDevices.length + ')';
      option.selected = candidate === selectedDevice;
      return option;
    }));
    deviceHelp.hidden = simulated || deviceProblem === null;
    if (simulated) {
      deviceLine.textContent = 'Device: the simulated MIRELTA bootloader, ' + Profiles[profileSelect.value] + '.';
    } else if (deviceProblem !== null) {
      deviceLine.textContent = deviceProblem;
    } else if (device !== null && device.opened) {
      deviceLine.textContent = 'Device: ' + whichDevice(device) + ' (USB ' + hex4(device.vendorId) +
        ':' + hex4(device.productId) + '), connected.';
    } else if (selectedDevice !== null) {
      deviceLine.textContent = 'Device: ' + whichDevice(selectedDevice) +
        ', allowed before; it is used at "Download Appware".';
    } else if (devicesRefused !== null) {
      deviceLine.textContent = 'This page may not list the devices allowed before (' + devicesRefused +
        '): "Choose a device" asks for the MIRELTA device.';
    } else {
      deviceLine.textContent = 'No device chosen: "Download Appware" or "Choose a device" asks for the MIRELTA device.';
    }
  }

  function hex4(value) {
    return value.toString(16).padStart(4, '0');
  }

  // ---- The update page: a maker's manifest names one firmware for one product.
  //   index.html?manifest=firmware.json  with
  //   {"product": "...", "version": "1.2", "file": "firmware.hex", "sha256": "64 hex digits"}
  // and optionally the memory map the product's bootloader answers with (memoryMap). The rules
  // are docs/firmware-manifest.schema.json's, served beside the page.

  const updatePanel = document.getElementById('UpdatePanel');
  const updateLine = document.getElementById('UpdateLine');
  const updateButton = document.getElementById('UpdateButton');
  let firmware = null; // the manifest read, its file's address resolved

  // The folders a manifest and its firmware may come from: the page's own, and the one the
  // page's build names for firmware kept elsewhere on the site. Never one from the address bar:
  // a link could name any folder of a shared host.
  function ownFolders() {
    const folders = [new URL('./', window.location.href)];
    const setting = document.querySelector('meta[name="mirelta-firmware-base"]');
    const base = setting === null ? '' : setting.content.trim();
    if (base !== '') {
      const folder = new URL(base.endsWith('/') ? base : base + '/', window.location.href);
      if (folder.origin === window.location.origin) folders.push(folder);
    }
    return folders;
  }

  // Why `address` may not be read (what follows "the manifest ADDRESS"), or null.
  function placeProblem(address) {
    if (address.origin !== window.location.origin) return 'is not on this site';
    // A server that decodes %2F or %5C in a path would leave the folder after the check.
    if (/%2f|%5c/i.test(address.pathname)) return 'has an escaped "/" or "\\" in its path';
    const folders = ownFolders();
    if (folders.some((folder) => address.pathname.startsWith(folder.pathname))) return null;
    return 'is outside ' + folders.map((folder) => folder.pathname).join(' and ');
  }

  // Fetches a manifest or firmware of this site's folder. A redirect is followed only within
  // the folder: one to another site fails in the browser before that site is asked (mode
  // same-origin); one elsewhere on this site is refused by its final address.
  async function fetchOwn(what, address, options = {}) {
    const problem = placeProblem(address);
    if (problem !== null) throw new Error(what + ' ' + address.href + ' ' + problem);
    let response;
    try {
      response = await fetch(address, { ...options, mode: 'same-origin', credentials: 'same-origin' });
    } catch (error) {
      // Asked again without following, to tell a redirect from a network that failed.
      let probe = null;
      try {
        probe = await fetch(address, { ...options, redirect: 'manual', credentials: 'same-origin' });
      } catch (ignored) {
        probe = null;
      }
      if (probe !== null && probe.type === 'opaqueredirect') {
        throw new Error(what + ' ' + address.href + ' redirects to another site');
      }
      throw new Error(what + ' ' + address.href + ' cannot be fetched (' + error.message + ')');
    }
    if (response.redirected) {
      const final = new URL(response.url);
      const finalProblem = placeProblem(final);
      if (finalProblem !== null) {
        throw new Error(what + ' ' + address.href + ' redirects to ' + final.href + ', which ' + finalProblem);
      }
    }
    if (!response.ok) throw new Error(what + ' ' + address.href + ' cannot be read (HTTP ' + response.status + ')');
    keepForOffline(address, response);
    return response;
  }

  // The service worker keeps what it fetches; before it controls the page (the first visit) the
  // page keeps its manifest and firmware itself, in the worker's store, without a second fetch.
  const KeptStore = 'mirelta-loader-v1'; // sw.js's Store
  function keepForOffline(address, response) {
    if (!('caches' in window) || !window.isSecureContext) return;
    if ('serviceWorker' in navigator && navigator.serviceWorker.controller !== null) return;
    const copy = response.clone();
    caches.open(KeptStore).then((store) => store.put(address, copy)).catch(() => {});
  }

  // The manifest's bytes read by the command-line loader's own check (core/run/FirmwareManifest),
  // the schema's rules written once: its fields, or the error after "the manifest ADDRESS".
  function checkManifest(bytes, name) {
    const taken = new Uint8Array(bytes, 0, Math.min(bytes.byteLength, core._web_manifest_max_bytes() + 1));
    const pointer = core._malloc(Math.max(1, taken.length));
    try {
      core.HEAPU8.set(taken, pointer);
      const answer = withString(name, (text) =>
        core.UTF8ToString(core._web_check_manifest(pointer, taken.length, text)));
      return JSON.parse(answer);
    } finally {
      core._free(pointer);
    }
  }

  // The manifest named in the page's address, or null without one. Throws when it cannot be
  // used: another site's or folder's, unreadable, not JSON, or missing a field.
  async function readManifest() {
    const name = new URLSearchParams(window.location.search).get('manifest');
    if (name === null) return null;
    const address = new URL(name, window.location.href);
    const response = await fetchOwn('the manifest', address, { cache: 'no-cache' });
    const where = 'the manifest ' + address.href;
    const manifest = checkManifest(await response.arrayBuffer(), name);
    if ('error' in manifest) throw new Error(where + manifest.error);
    const file = new URL(manifest.file, response.url || address);
    const problem = placeProblem(file);
    if (problem !== null) throw new Error(where + ' names the firmware ' + file.href + ', which ' + problem);
    return {
      product: manifest.product, version: manifest.version, file, sha256: manifest.sha256,
      manifestName: name, manifestAddress: address,
    };
  }

  async function startUpdatePage() {
    let manifest = null;
    try {
      manifest = await readManifest();
    } catch (error) {
      updatePanel.hidden = false;
      document.getElementById('UpdateTitle').textContent = 'Firmware update';
      updateLine.textContent = 'No update is offered: ' + error.message + '.';
      tellEmbedder('no_update');
      return;
    }
    if (manifest === null) return;
    firmware = manifest;
    updatePanel.hidden = false;
    document.getElementById('UpdateTitle').textContent = 'Update ' + manifest.product + ' to version ' + manifest.version;
    updateLine.textContent = 'Connect the ' + manifest.product + ' in its bootloader, then "Update the device".';
    updateButton.disabled = false;
    // The update page's own button comes first in the tab order, before the window's.
    updateButton.tabIndex = 1;
  }

  function hexOf(buffer) {
    return [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
  }

  // The download an update started, until the form says how it ended.
  let updateDownload = false;

  // The form's word for how a download ended, whether it succeeded, and the designed text ("Verify
  // Complete", or the box's): on the update page it is the update's outcome, told in its line (a
  // live region). The word goes to the embedder as it is; the page reads only `succeeded`.
  function downloadEnded(outcome, succeeded, text) {
    if (!updateDownload) return;
    updateDownload = false;
    if (succeeded) {
      updateLine.textContent = firmware.product + ' updated to version ' + firmware.version + '.';
    } else {
      updateLine.textContent = 'The update failed: ' + text;
    }
    tellEmbedder(outcome, succeeded);
  }

  // In a maker's <mirelta-update-button> (update-button.js) the page is a frame of its dialog:
  // the element hears how each update ended, in the words of the page's line.
  function tellEmbedder(outcome, succeeded = false) {
    if (window.parent === window) return;
    window.parent.postMessage({ type: 'mirelta-update', outcome, succeeded, text: updateLine.textContent }, '*');
  }
  page.downloadEnded = (outcome, succeeded, text) => outbox.draw(() => downloadEnded(outcome, succeeded, text));

  // Before the erase of an update: the refusal's text, or null. Data outside every region of the
  // device's map would be dropped without a word (a maker's wrong file). A device of another map
  // than the manifest names the core refuses before this, as the command-line loader does.
  page.checkPlacement = (map, outsideByte) => {
    if (!updateDownload) return null;
    const name = chosenFile === null ? 'The firmware' : chosenFile.name;
    if (outsideByte >= 0) {
      const deviceAddress = Math.floor(outsideByte / Math.max(1, map.bytesPerAddress));
      return name + ' places data at device address 0x' + deviceAddress.toString(16) + ' (HEX byte address 0x' +
        outsideByte.toString(16) + '), outside this device\'s memory. Nothing was erased.';
    }
    return null;
  };

  // Connect, check the file against its digest, then the designed download. A file that differs
  // is refused before any report goes to the device.
  let updating = false;
  async function updateClick() {
    if (updating || firmware === null) return;
    updating = true;
    try {
      if (simulated) {
        if (device === null) await useSimulatedDevice();
      } else if (!(await takeWebHidDevice())) {
        return;
      }
      const name = decodeURIComponent(firmware.file.pathname.split('/').pop());
      updateLine.textContent = 'Fetching ' + name + '\u2026';
      let bytes;
      try {
        // Revalidated: the kept copy when the server says it has not changed.
        const response = await fetchOwn('the firmware', firmware.file, { cache: 'no-cache' });
        bytes = await response.arrayBuffer();
      } catch (error) {
        updateLine.textContent = 'The update failed: ' + error.message + '. Nothing was loaded.';
        tellEmbedder('not_fetched');
        return;
      }
      const digest = hexOf(await crypto.subtle.digest('SHA-256', bytes));
      if (digest !== firmware.sha256) {
        updateLine.textContent = 'The update failed: ' + name + ' is not the file ' + firmware.manifestName +
          ' names: its SHA-256 is ' + digest + ', not ' + firmware.sha256 + '. Nothing was loaded.';
        tellEmbedder('digest_differs');
        return;
      }
      updateLine.textContent = name + ' checked (SHA-256 as in ' + firmware.manifestName + '): loading version ' +
        firmware.version + '\u2026';
      chooseFile(new File([bytes], name));
      withString(name, (pointer) => core._web_choose_file(pointer));
      await readChosenFile();
      updateDownload = true;
      core._web_update_download();
      core._web_download_click();
    } finally {
      updating = false;
    }
  }
  updateButton.addEventListener('click', () => updateClick());

  // Leaving the page while a download runs leaves the device half programmed: the browser asks.
  function downloadRunning() {
    return updating || outbox.running || (core !== null && core._web_loader_state() !== 0);
  }
  window.addEventListener('beforeunload', (event) => {
    if (!downloadRunning()) return;
    event.preventDefault();
    event.returnValue = '';
  });

  // ---- Start.

  async function start() {
    core = await createLoaderCore({ page });
    coreReady();
    core._web_create_form();
    describeFile();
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
      try {
        allowedDevices = (await navigator.hid.getDevices()).filter(isBootloader);
      } catch (error) {
        // A permissions policy can refuse the list; the chooser may still be allowed.
        devicesRefused = error.message || String(error);
        allowedDevices = [];
      }
      selectedDevice = allowedDevices.length > 0 ? allowedDevices[0] : null;
    }
    describeDevice();
    await startUpdatePage();
    window.addEventListener('pagehide', () => core._web_form_close());
    // Kept for use offline; a page opened from a file or without a secure context goes without.
    if ('serviceWorker' in navigator && window.isSecureContext) {
      navigator.serviceWorker.register('sw.js').catch(() => {});
    }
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
    // The page's check of a manifest's bytes (an ArrayBuffer): its fields, or { error }.
    checkManifest: (bytes) => checkManifest(bytes, 'manifest.json'),
  };
})();
