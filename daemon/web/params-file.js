// The selected module's parameters as a file: a download, and an upload that shows what it would
// change (the daemon checks the whole file and reads the module, writing nothing) before anything
// is written, and writes only once confirmed; then each write's result. The file is the one
// orvoctl params save writes. Plain HTTP here, not the WebSocket: a file may be larger than a
// WebSocket message, and the download comes with its name.
'use strict';

const paramsFile = {pending: null};

function apiFetch(method, path, body) {
  const headers = {};
  const token = sessionStorage.getItem('orvod-token');
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  return fetch(path, {method, headers, body: body === undefined ? undefined : JSON.stringify(body)});
}

function paramsFileElement(tag, attributes = {}, text = '') {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) el.setAttribute(key, value);
  if (text) el.textContent = text;
  return el;
}

function buildParamsFile() {
  const root = document.getElementById('params-file');
  if (!root) return;
  root.textContent = '';
  const bar = paramsFileElement('div', {class: 'params-file-bar'});
  const download = paramsFileElement('button', {id: 'params-download'}, 'Download parameter file');
  download.onclick = downloadParameterFile;
  const pick = paramsFileElement('label', {class: 'params-upload'}, 'Load parameter file… ');
  const input = paramsFileElement('input', {id: 'params-upload', type: 'file', accept: '.json,application/json'});
  input.onchange = () => { if (input.files.length) previewParameterFile(input.files[0]).finally(() => { input.value = ''; }); };
  pick.appendChild(input);
  bar.append(download, pick);
  const report = paramsFileElement('div', {id: 'params-file-report', 'aria-live': 'polite'});
  root.append(bar, report);
}

function fileReport(...children) {
  const report = document.getElementById('params-file-report');
  report.textContent = '';
  report.append(...children);
  return report;
}

async function downloadParameterFile() {
  if (!state.selected) return null;
  const reply = await apiFetch('GET', `${selectedPath()}/parameters/file`);
  const text = await reply.text();
  if (!reply.ok) {
    let error = text;
    try { error = JSON.parse(text).error; } catch { /* the text as it came */ }
    fileReport(paramsFileElement('p', {class: 'params-file-error'}, `Download failed (${reply.status}): ${error}`));
    return null;
  }
  const named = /filename="([^"]+)"/.exec(reply.headers.get('Content-Disposition') || '');
  const name = named ? named[1] : `module-${state.selected.replace(':', '-')}.json`;
  const link = paramsFileElement('a', {href: URL.createObjectURL(new Blob([text], {type: 'application/json'})), download: name});
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  fileReport(paramsFileElement('p', {}, `Saved ${name}`));
  return text;
}

function changesTable(changes, withResult) {
  const table = paramsFileElement('table', {class: 'params-diff'});
  const head = paramsFileElement('tr');
  for (const title of ['Parameter', 'No.', 'Now', 'File', 'Unit'].concat(withResult ? ['Written'] : [])) {
    head.appendChild(paramsFileElement('th', {}, title));
  }
  table.appendChild(head);
  for (const change of changes) {
    const tr = paramsFileElement('tr', {'data-name': change.name});
    tr.append(paramsFileElement('td', {}, `${change.kind} ${change.name}`), paramsFileElement('td', {}, String(change.number)),
      paramsFileElement('td', {}, String(change.old)), paramsFileElement('td', {}, String(change.new)),
      paramsFileElement('td', {}, change.unit || ''));
    if (withResult) {
      const cell = paramsFileElement('td', {class: change.written ? 'written' : 'not-written'}, change.written ? 'written' : 'not written');
      tr.appendChild(cell);
    }
    table.appendChild(tr);
  }
  return table;
}

function skippedLine(skipped) {
  if (!skipped || !skipped.length) return paramsFileElement('span');
  const text = skipped.map((s) => `${s.name} (${s.why})`).join(', ');
  return paramsFileElement('p', {class: 'params-skipped'}, `Never written: ${text}`);
}

// Reads a file chosen by the user and asks the daemon what it would change; nothing is written.
async function previewParameterFile(file) {
  const text = await file.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch (e) {
    fileReport(paramsFileElement('p', {class: 'params-file-error'}, `${file.name} is not JSON: ${e.message}`));
    return;
  }
  const path = `${selectedPath()}/parameters/file`;
  const reply = await apiFetch('POST', `${path}?dry_run=1`, json);
  const body = await reply.json().catch(() => ({error: `status ${reply.status}`}));
  if (!reply.ok) {
    // The preview reads the module for the daemon's diff, which only a caller with the token may ask.
    const why = reply.status === 403 ? `${body.error}: unlock with the token to compare and load a file` : body.error;
    const report = fileReport(paramsFileElement('p', {class: 'params-file-error'}, `${file.name}: ${why}`));
    for (const problem of body.problems || []) report.appendChild(paramsFileElement('div', {class: 'params-problem'}, problem));
    return;
  }
  const from = json.module && json.module.id !== undefined ? `saved from module ${json.module.id}` : 'no module named';
  const heading = paramsFileElement('p', {}, `${file.name} (${from}${json.saved ? ', ' + json.saved : ''}): ` +
    `${body.changes.length} change${body.changes.length === 1 ? '' : 's'} for module ${state.selected.replace(':', ' · ')}, ` +
    `${body.unchanged} setting${body.unchanged === 1 ? '' : 's'} already equal`);
  const children = [heading, changesTable(body.changes, false), skippedLine(body.skipped)];
  paramsFile.pending = {path, json, selected: state.selected, name: file.name};
  if (body.changes.length) {
    const confirm = paramsFileElement('div', {class: 'params-confirm'});
    const storeLabel = paramsFileElement('label', {}, ' store in the module\'s memory');
    const store = paramsFileElement('input', {id: 'params-store', type: 'checkbox'});
    storeLabel.prepend(store);
    const write = paramsFileElement('button', {id: 'params-write', class: 'command'}, `Write ${body.changes.length} change${body.changes.length === 1 ? '' : 's'}`);
    write.disabled = !state.canCommand;
    write.onclick = () => writeParameterFile(store.checked);
    const cancel = paramsFileElement('button', {id: 'params-cancel'}, 'Cancel');
    cancel.onclick = () => { paramsFile.pending = null; fileReport(paramsFileElement('p', {}, 'Nothing written.')); };
    confirm.append(write, storeLabel, cancel);
    if (!state.canCommand) confirm.appendChild(paramsFileElement('span', {class: 'params-file-error'}, ' read-only: unlock with the token to write'));
    children.push(confirm);
  }
  fileReport(...children);
}

// The confirmed write: the daemon checks the file again, writes what differs, reads it all back.
async function writeParameterFile(store) {
  const pending = paramsFile.pending;
  paramsFile.pending = null;
  if (!pending || pending.selected !== state.selected) {
    fileReport(paramsFileElement('p', {class: 'params-file-error'}, 'The module changed since the preview: load the file again.'));
    return;
  }
  const button = document.getElementById('params-write');
  if (button) button.disabled = true;
  const reply = await apiFetch('POST', pending.path, {file: pending.json, store});
  const body = await reply.json().catch(() => ({error: `status ${reply.status}`, changes: []}));
  let summary;
  if (reply.ok) {
    summary = `${pending.name}: ${body.written.length} written, all read back equal` + (store ? `, ${body.stored.length} stored` : '');
  } else {
    summary = `${pending.name}: ${body.error}` + (body.written ? `; written: ${body.written.join(', ') || 'none'}` : '') +
      (body.notWritten ? `; not written: ${body.notWritten.join(', ')}` : '') +
      (body.unsure ? ` (${body.unsure} got no reply: it may have been written)` : '');
  }
  const line = paramsFileElement('p', {id: 'params-result', class: reply.ok ? 'params-file-ok' : 'params-file-error'}, summary);
  fileReport(line, changesTable(body.changes || [], true), skippedLine(body.skipped));
  if (typeof loadParameters === 'function') loadParameters();
}

buildParamsFile();
