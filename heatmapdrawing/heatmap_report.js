// Draws one layer of a camera's heatmap for the host's "camObj" and hands it back as a PNG.
//
// heatmapData is a list of samples, one per stay of a person in the camera's view:
//   { "x": 312.5, "y": 140, "dwellSeconds": 12.4 }
// x and y in the camera's field of view (0..camFovW, 0..camFovH), dwellSeconds how long the
// person stayed there (0 for passing by). The samples are gathered into cells of the 620 x 620
// picture and each layer weighs a cell differently:
//   0 customer activity  every sample (where people go)
//   1 dwell report       the seconds spent there in all
//   2 duration of stay   the mean length of a stay, of the samples that stayed
//   3 number of stay     the number of samples that stayed (at least STAY_SECONDS)
// project and translation are not needed for a single camera's picture.
'use strict';

(function () {
    var SIZE = 620;
    var CELL = 10;
    var STAY_SECONDS = 5;
    var RADIUS = 14;
    var BLUR = 16;

    var canvas = null;
    var heat = null;
    var camObj = null;

    function finiteNumber(value) {
        var number = typeof value === 'number' ? value : Number(value);
        return isFinite(number) ? number : NaN;
    }

    function readSamples(heatmapData) {
        var samples = [];
        if (!Array.isArray(heatmapData))
            return samples;
        for (var i = 0; i < heatmapData.length; ++i) {
            var sample = heatmapData[i];
            if (!sample || typeof sample !== 'object')
                continue;
            var x = finiteNumber(sample.x);
            var y = finiteNumber(sample.y);
            if (isNaN(x) || isNaN(y))
                continue;
            var dwell = finiteNumber(sample.dwellSeconds);
            samples.push({ x: x, y: y, dwell: isNaN(dwell) || dwell < 0 ? 0 : dwell });
        }
        return samples;
    }

    // A view without a size is taken as large as its samples reach.
    function viewExtent(size, samples, key) {
        if (size > 0)
            return size;
        var extent = 0;
        for (var i = 0; i < samples.length; ++i)
            extent = Math.max(extent, samples[i][key]);
        return extent > 0 ? extent * (1 + 1e-9) : 1;
    }

    function gatherCells(samples, fovW, fovH) {
        var width = viewExtent(fovW, samples, 'x');
        var height = viewExtent(fovH, samples, 'y');
        var cells = {};
        var inside = 0;
        for (var i = 0; i < samples.length; ++i) {
            var sample = samples[i];
            if (sample.x < 0 || sample.y < 0 || sample.x >= width || sample.y >= height)
                continue;
            ++inside;
            var column = Math.floor(sample.x * SIZE / width / CELL);
            var row = Math.floor(sample.y * SIZE / height / CELL);
            var key = column + ',' + row;
            var cell = cells[key];
            if (!cell) {
                cell = cells[key] = { column: column, row: row, count: 0, dwell: 0, stays: 0, stayDwell: 0 };
            }
            cell.count += 1;
            cell.dwell += sample.dwell;
            if (sample.dwell >= STAY_SECONDS) {
                cell.stays += 1;
                cell.stayDwell += sample.dwell;
            }
        }
        return { cells: cells, inside: inside };
    }

    function cellValue(mapType, cell) {
        switch (mapType) {
        case 0: return cell.count;
        case 1: return cell.dwell;
        case 2: return cell.stays > 0 ? cell.stayDwell / cell.stays : 0;
        case 3: return cell.stays;
        default: return 0;
        }
    }

    function clearCanvas() {
        heat.clear();
        canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
    }

    function drawLayer() {
        var mapType = Number(camObj.mapType);
        var gathered = gatherCells(readSamples(camObj.heatmapData), Number(camObj.camFovW), Number(camObj.camFovH));
        var points = [];
        var maxValue = 0;
        for (var key in gathered.cells) {
            var cell = gathered.cells[key];
            var value = cellValue(mapType, cell);
            if (value <= 0)
                continue;
            points.push([(cell.column + 0.5) * CELL, (cell.row + 0.5) * CELL, value]);
            maxValue = Math.max(maxValue, value);
        }
        clearCanvas();
        if (points.length > 0)
            heat.data(points).max(maxValue).draw(0.05);
        return { layer: mapType, samples: gathered.inside, cells: points.length, maxValue: maxValue };
    }

    function onInfoChanged() {
        camObj.drawingStarted();
        var statistics;
        try {
            statistics = drawLayer();
        } catch (error) {
            // An answer must come all the same, or the snapshot waits for ever: a blank layer.
            console.error('heatmap layer not drawn: ' + error);
            clearCanvas();
            statistics = { layer: Number(camObj.mapType), samples: 0, cells: 0, maxValue: 0, error: String(error) };
        }
        camObj.heatmapPainted(statistics.samples, statistics, canvas.toDataURL('image/png'));
    }

    function start() {
        canvas = document.getElementById('heatmap');
        canvas.width = SIZE;
        canvas.height = SIZE;
        heat = simpleheat(canvas).radius(RADIUS, BLUR);
        if (typeof qt === 'undefined' || !qt.webChannelTransport) {
            console.error('no web channel: the page is drawn by its host only');
            return;
        }
        new QWebChannel(qt.webChannelTransport, function (channel) {
            camObj = channel.objects.camObj;
            camObj.clearPainter.connect(clearCanvas);
            camObj.infoChanged.connect(onInfoChanged);
            camObj.setWebChannelReady();
        });
    }

    if (document.readyState === 'loading')
        document.addEventListener('DOMContentLoaded', start);
    else
        start();
})();
