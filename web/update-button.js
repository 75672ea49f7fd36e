// <mirelta-update-button manifest="firmware.json">: the update page as one element on a maker's
// own page. Until it is pressed it is this file alone; the first press opens a dialog of its own
// and loads the loader (the update page beside this file, with the manifest) into it, where the
// update runs with its bars and boxes. The dialog tells the outcome and offers to try again.
//   <script type="module" src="https://your.site/loader/update-button.js"></script>
//   <mirelta-update-button manifest="firmware.json">
//     <span slot="unsupported">Use Chrome or Edge on a computer to update.</span>
//     <span slot="not-allowed">This page may not reach USB devices.</span>
//   </mirelta-update-button>
// Slots: "activate" (the button), "unsupported" (a browser without WebHID), "not-allowed" (a
// page that may not use it: not HTTPS, or a frame without allow="hid"). Each update's end is a
// "mirelta-update" event whose detail holds { outcome, text }.
const loaderFolder = new URL('./', import.meta.url);

const template = document.createElement('template');
template.innerHTML = `<style>
:host { display: inline-block; }
[hidden] { display: none !important; }
dialog { padding: 0; border: 1px solid #7a7a7a; width: min(500px, 100vw - 16px); max-height: calc(100vh - 16px); }
dialog::backdrop { background: rgba(0, 0, 0, 0.3); }
header { display: flex; align-items: center; gap: 8px; padding: 8px 12px; border-bottom: 1px solid #d0d0d0; }
header p { flex: 1; margin: 0; font-weight: bold; overflow-wrap: anywhere; }
iframe { display: block; width: 100%; height: min(600px, 100vh - 120px); border: 0; }
</style>
<span id="activate"><slot name="activate"><button part="button" type="button">Update the device</button></slot></span>
<span id="unsupported" hidden><slot name="unsupported">This browser cannot reach the device (no WebHID): use
Google Chrome, Microsoft Edge or Opera on a computer.</slot></span>
<span id="not-allowed" hidden><slot name="not-allowed">This page may not reach USB devices: it needs HTTPS,
and in a frame allow="hid".</slot></span>
<dialog part="dialog" aria-labelledby="status">
  <header>
    <p id="status" role="status">Firmware update</p>
    <button id="retry" type="button" hidden>Try again</button>
    <button id="close" type="button">Close</button>
  </header>
  <iframe title="Firmware update" allow="hid"></iframe>
</dialog>`;

class MireltaUpdateButton extends HTMLElement {
  connectedCallback() {
    if (this.shadowRoot !== null) return;
    const root = this.attachShadow({ mode: 'open' });
    root.appendChild(template.content.cloneNode(true));
    this.dialog = root.querySelector('dialog');
    this.frame = root.querySelector('iframe');
    this.status = root.getElementById('status');
    this.retry = root.getElementById('retry');
    const state = this.state();
    root.getElementById('activate').hidden = state !== 'ready';
    root.getElementById(state === 'ready' ? 'activate' : state).hidden = false;
    root.getElementById('activate').addEventListener('click', () => this.open());
    root.getElementById('close').addEventListener('click', () => this.dialog.close());
    this.retry.addEventListener('click', () => this.load());
    window.addEventListener('message', (event) => this.heard(event));
  }

  // "ready", "unsupported" or "not-allowed".
  state() {
    if (!('hid' in navigator)) return 'unsupported';
    const policy = document.permissionsPolicy || document.featurePolicy;
    if (!window.isSecureContext || (policy && !policy.allowsFeature('hid'))) return 'not-allowed';
    return 'ready';
  }

  open() {
    this.dialog.showModal();
    if (!this.frame.getAttribute('src')) this.load();
  }

  // The update page with the manifest, named as the maker's page names it.
  load() {
    const manifest = new URL(this.getAttribute('manifest') || 'firmware.json', document.baseURI);
    const page = new URL('index.html', loaderFolder);
    page.searchParams.set('manifest', manifest.href);
    this.status.textContent = 'Firmware update';
    this.retry.hidden = true;
    this.frame.src = page.href;
  }

  // The update page tells how each update ended.
  heard(event) {
    if (event.source !== this.frame.contentWindow || event.origin !== loaderFolder.origin) return;
    const word = event.data;
    if (word === null || typeof word !== 'object' || word.type !== 'mirelta-update') return;
    this.status.textContent = word.text;
    this.retry.hidden = word.succeeded === true;
    this.dispatchEvent(new CustomEvent('mirelta-update', { detail: { outcome: word.outcome, text: word.text } }));
  }
}

if (!customElements.get('mirelta-update-button')) customElements.define('mirelta-update-button', MireltaUpdateButton);
