// The dictation pill's view. The pill window stays hidden until a dictation runs.

export function PillPage() {
  return (
    <main class="pill-page" data-view="pill">
      <div class="pill" role="status">
        <span class="pill__label">Dictation</span>
      </div>
    </main>
  );
}
