// The plain page written into #root when start-up fails; the error text goes in as text, never markup.
export function showFailurePage(root: HTMLElement, error: unknown) {
  const message = error instanceof Error ? error.message : String(error);
  const box = document.createElement('div');
  box.style.padding = '20px';
  box.style.fontFamily = 'system-ui';
  const h = document.createElement('h2');
  h.style.color = '#d32f2f';
  h.textContent = 'Failed to Initialize';
  const p = document.createElement('p');
  p.textContent = 'Error: ' + message;
  const check = document.createElement('p');
  check.textContent = 'Please check:';
  const list = document.createElement('ul');
  for (const line of ['zelto-service is installed and running', 'Check console for detailed logs']) {
    const li = document.createElement('li');
    li.textContent = line;
    list.appendChild(li);
  }
  box.append(h, p, check, list);
  root.replaceChildren(box);
}
