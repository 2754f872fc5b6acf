// Line icons on a 24 x 24 grid, stroked in the current text colour.

const icon = (drawing: string) =>
  `<svg class="icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" ` +
  `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${drawing}</svg>`;

export const waveformIcon = icon(
  '<path d="M2 10v3"/><path d="M6 6v11"/><path d="M10 3v18"/><path d="M14 8v7"/><path d="M18 5v13"/><path d="M22 10v3"/>',
);

export const stopwatchIcon = icon(
  '<circle cx="12" cy="13" r="8"/><path d="M12 9v4l2.5 1.5"/><path d="M10 2h4"/><path d="M12 2v3"/>',
);

export const clockIcon = icon('<circle cx="12" cy="12" r="10"/><path d="M12 6v6l4 2"/>');
